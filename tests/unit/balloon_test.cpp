/*
 * Exercises the balloon tip from stored settings to pixels. Control properties become a
 * BalloonStyle, and mark-up becomes plain text with style spans. A text size and an anchor point
 * become a placement, the placement becomes per-pixel masks, and the masks drive painting. Each
 * later stage is fed the earlier stage's real output, so a mask or paint failure can come from
 * placement. kSpec is the default shape spec, which these tests take to match the stored settings'
 * sizes, and kWelcome stands in for the measured welcome text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/balloon/balloon_geometry.h"
#include "ui/balloon/balloon_markup.h"
#include "ui/balloon/balloon_paint.h"
#include "ui/balloon/balloon_style.h"
#include "ui/template.h"
#include "ui/window/texts.h"

namespace {

using namespace kada;

// ---- stored settings ------------------------------------------------------

void expect_style(const BalloonStyle& s, const BalloonStyle& want) {
    // Compared field by field, so a failure names the setting that differs.
    EXPECT_EQ(s.background, want.background);
    EXPECT_EQ(s.transparency, want.transparency);
    EXPECT_EQ(s.direction, want.direction);
    EXPECT_EQ(s.corner, want.corner);
    EXPECT_EQ(s.margin, want.margin);
    EXPECT_EQ(s.pointer_width, want.pointer_width);
    EXPECT_EQ(s.pointer_height, want.pointer_height);
    EXPECT_EQ(s.pointer_margin, want.pointer_margin);
    EXPECT_EQ(s.border_colour, want.border_colour);
    EXPECT_EQ(s.border, want.border);
    EXPECT_EQ(s.shadow, want.shadow);
    EXPECT_EQ(s.shadow_offset, want.shadow_offset);
    EXPECT_EQ(s.shadow_darkness, want.shadow_darkness);
    EXPECT_EQ(s.shadow_depth, want.shadow_depth);
    EXPECT_EQ(s.fade_in, want.fade_in);
    EXPECT_EQ(s.fade_out, want.fade_out);
    EXPECT_EQ(s.initial_delay, want.initial_delay);
    EXPECT_EQ(s.autoclose_delay, want.autoclose_delay);
    EXPECT_EQ(s.text, want.text);
}

// The welcome box's stored settings as the balloon reads them: a copy of
// data the program must carry, which catches an edit of it (the balloon on
// screen and its timing change). Its values are the fallbacks too, so a
// setting read under a wrong name would pass here: the next test catches
// that.
TEST(BalloonStyle, TheWelcomeBoxReadsEveryStoredSetting) {
    // The control is found by its stored name in the main window's template; the ASSERTs stop the
    // test before a missing set or control is used.
    auto set = parse_templates(kWindowTemplateData);
    ASSERT_TRUE(set);
    const ControlTemplate* c = set->find(kMainWindowNumber)->control("气球提示框1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, "Q_tip");
    EXPECT_EQ(c->number, 0x16010025u);
    BalloonStyle s = balloon_style(*c);
    BalloonStyle want;
    want.background = {255, 255, 225};
    want.transparency = 10;
    want.direction = 0;
    want.corner = {16, 16};
    want.margin = {12, 12};
    want.pointer_width = 12;
    want.pointer_height = 16;
    want.pointer_margin = 16;
    want.border_colour = {0, 0, 0};
    want.border = {1, 1};
    want.shadow = true;
    want.shadow_offset = {2, 1};
    want.shadow_darkness = 60;
    want.shadow_depth = {2, 2};
    want.fade_in = 0;
    want.fade_out = 0;
    want.initial_delay = 600;
    want.autoclose_delay = 3000;
    want.text = {{"宋体", "Verdana"}, 9, {0, 0, 0}};
    expect_style(s, want);
    // Grey 102 for 60 % darkness, lightened by the 10 % transparency.
    EXPECT_EQ(s.shadow_scale(), 117);
}

// Every setting away from its fallback: one read under a wrong name or in a
// wrong format keeps the fallback and shows here.
TEST(BalloonStyle, ReadsEachSettingByItsName) {
    // A bare template with every property set away from its fallback. The style property is a CSS
    // body rule whose font family, size and colour land in text.
    ControlTemplate t;
    t.props = {{"background", "1,2,3"},       {"transparency", "20"},       {"direction", "2"},
               {"corner", "6,7"},             {"margin", "3,4"},            {"pointer_width", "9"},
               {"pointer_height", "11"},      {"pointer_margin", "13"},     {"border_colour", "4,5,6"},
               {"border", "2,3"},             {"shadow", "0"},              {"shadow_offset", "5,6"},
               {"shadow_darkness", "30"},     {"shadow_depth", "4,5"},      {"fade_in", "100"},
               {"fade_out", "200"},           {"initial_delay", "700"},     {"autoclose_delay", "1500"},
               {"style", "body { font-size: 12pt; color: #102030; font-family: Arial; }"}};
    BalloonStyle want;
    want.background = {1, 2, 3};
    want.transparency = 20;
    want.direction = 2;
    want.corner = {6, 7};
    want.margin = {3, 4};
    want.pointer_width = 9;
    want.pointer_height = 11;
    want.pointer_margin = 13;
    want.border_colour = {4, 5, 6};
    want.border = {2, 3};
    want.shadow = false;
    want.shadow_offset = {5, 6};
    want.shadow_darkness = 30;
    want.shadow_depth = {4, 5};
    want.fade_in = 100;
    want.fade_out = 200;
    want.initial_delay = 700;
    want.autoclose_delay = 1500;
    want.text = {{"Arial"}, 12, {0x10, 0x20, 0x30}};
    expect_style(balloon_style(t), want);
}

TEST(BalloonStyle, UnreadableOrWildSettingsKeepSaneValues) {
    ControlTemplate t;
    // Each value is unreadable or out of range. An unreadable corner component still leaves 16,
    // 16, and the margin is clamped to 0 and 256. Transparency is capped at 100, and a zero
    // pointer width is raised to 1.
    t.props = {{"corner", "x,16"}, {"margin", "-5,100000"}, {"transparency", "250"}, {"pointer_width", "0"}};
    BalloonStyle s = balloon_style(t);
    EXPECT_EQ(s.corner, (Size{16, 16}));
    EXPECT_EQ(s.margin, (Size{0, 256}));
    EXPECT_EQ(s.transparency, 100);
    EXPECT_EQ(s.pointer_width, 1);
}

// Only the body selector counts: a tbody rule is ignored, while a body rule after another rule is
// still found. Quotes and spaces around family names are dropped, and named colours such as navy
// are read. Unreadable values, an empty family list, an unclosed rule or empty CSS leave the
// 宋体/Verdana, 9 pt, black defaults.
TEST(BalloonStyle, BodyRule) {
    struct Case {
        const char* css;
        std::vector<std::string> families;
        double pt;
        Rgb colour;
    } cases[] = {
        {"body { font-size: 12pt; color: #FF0000; font-family: 'A B', \"C\" , D; }", {"A B", "C", "D"}, 12, {255, 0, 0}},
        {"p { font-size: 20pt } body{color:navy}", {"宋体", "Verdana"}, 9, {0, 0, 128}},
        {"tbody { font-size: 30pt; }", {"宋体", "Verdana"}, 9, {0, 0, 0}},
        {"body { font-size: huge; color: nonsense; font-family: ; }", {"宋体", "Verdana"}, 9, {0, 0, 0}},
        {"body { font-size: 9pt", {"宋体", "Verdana"}, 9, {0, 0, 0}},
        {"", {"宋体", "Verdana"}, 9, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        BalloonTextStyle s = parse_body_rule(c.css);
        EXPECT_EQ(s.families, c.families) << c.css;
        EXPECT_EQ(s.size_pt, c.pt) << c.css;
        EXPECT_EQ(s.colour, c.colour) << c.css;
    }
}

// ---- mark-up --------------------------------------------------------------

TEST(BalloonMarkup, TheWelcomeTextIsThreeLinesWithoutItsCarriageReturns) {
    // Each CR LF becomes one LF, and text with no tags gives no spans.
    BalloonText t = lay_out_markup(kWelcomeText);
    EXPECT_EQ(t.text,
              "云点播支持普通的链接格式例如http、ftp开头\n"
              "的网址和电驴格式例如ed2k开头的网址以及迅雷\n"
              "格式例如thunder开头的网址");
    EXPECT_TRUE(t.spans.empty());
}

// A bare CR is dropped; br in any of its three forms is a break, and other well-formed tags vanish
// with their attributes. A < starts a tag only when a name beginning with a letter follows and >
// closes it on the same line, so in <a<b>c only <b> is a tag. Known named and numeric references
// decode; unknown, empty, malformed, out-of-range or unterminated ones stay. Control bytes other
// than tab and break are dropped. Each invalid or cut UTF-8 byte becomes the three-byte sequence
// shown.
TEST(BalloonMarkup, PlainTextTagsAndEntities) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\tb\r\nc\rd", "a\tb\ncd"},
        {"one<br>two<br/>three</br>", "one\ntwo\nthree"},
        {"<body>wrapped</body>", "wrapped"},
        {"<font color=red size=3>x</font>", "x"},
        // Not tags: shown as they stand.
        {"a < b > c", "a < b > c"},
        {"1<2 and 3>2", "1<2 and 3>2"},
        {"<unclosed", "<unclosed"},
        {"<b", "<b"},
        {"<a<b>c", "<ac"},
        {"<>", "<>"},
        {"</>", "</>"},
        {"<1tag>", "<1tag>"},
        {"x<br\n>y", "x<br\n>y"},
        {"&lt;b&gt; &amp; &quot;&apos;&#65;&#x42;&#X43;", "<b> & \"'ABC"},
        {"&unknown; & &#; &#xZZ; &#99999999; &lt", "&unknown; & &#; &#xZZ; &#99999999; &lt"},
        {"\x01\x1b[0m\x7f", "[0m"},
        {std::string("bad \xff\xc3( end\xe4\xbd", 13), "bad \xef\xbf\xbd\xef\xbf\xbd( end\xef\xbf\xbd\xef\xbf\xbd"},
        {"&#0;&#xD800;z", "\xef\xbf\xbdz"},
    };
    for (const auto& c : cases) EXPECT_EQ(lay_out_markup(c.in).text, c.out) << c.in;
}

TEST(BalloonMarkup, StyleTagsGiveSpans) {
    // Styles toggle independently, so bold and italic overlap and close out of order. Each span is
    // a byte run with one style combination: bc bold (1 to 3), d bold and italic (3 to 4), e
    // italic (4 to 5). Plain f, and the trailing <u> with no text after it, give no span.
    BalloonText t = lay_out_markup("a<b>bc<i>d</b>e</i>f<u>");
    EXPECT_EQ(t.text, "abcdef");
    ASSERT_EQ(t.spans.size(), 3u);
    EXPECT_EQ(t.spans[0], (MarkupSpan{1, 3, true, false, false}));
    EXPECT_EQ(t.spans[1], (MarkupSpan{3, 4, true, true, false}));
    EXPECT_EQ(t.spans[2], (MarkupSpan{4, 5, false, true, false}));
}

TEST(BalloonMarkup, MegabytesAreCutToWhatABalloonCanShow) {
    // 8 MiB on one line keep exactly kBalloonMaxLineBytes bytes.
    std::string one_line(8u << 20, 'x');
    BalloonText a = lay_out_markup(one_line);
    EXPECT_EQ(a.text.size(), kBalloonMaxLineBytes);

    std::string lines;
    // Of 200000 lines only kBalloonMaxLines are kept, which leaves kBalloonMaxLines - 1 breaks.
    for (int i = 0; i < 200000; ++i) lines += "汉字<b>line</b>\r\n";
    BalloonText b = lay_out_markup(lines);
    std::size_t breaks = 0;
    for (char c : b.text) breaks += c == '\n';
    EXPECT_EQ(breaks, kBalloonMaxLines - 1);

    // A long line of three-byte characters is cut between characters.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "汉";
    BalloonText c = lay_out_markup(wide + "\nnext");
    // The cut falls on a multiple of three bytes, that is a whole character, and cutting a line
    // does not drop the lines after it.
    EXPECT_EQ(c.text, wide.substr(0, kBalloonMaxLineBytes / 3 * 3) + "\nnext");

    std::string tags;
    // A flood of unclosed and nested < still stays within one line's bound.
    for (int i = 0; i < 100000; ++i) tags += "<<b<i";
    EXPECT_LE(lay_out_markup(tags).text.size(), kBalloonMaxLineBytes);
}

// ---- placement --------------------------------------------------------------

const BalloonShapeSpec kSpec;  // the stored settings' sizes
// About the welcome text's three lines in 9 pt 宋体.
const Size kWelcome{251, 38};

// The body is 251 + 1 + 2 × 12 = 276 wide and 38 + 1 + 2 × 12 = 63 high; empty text still gives 25
// by 25.
TEST(BalloonGeometry, BodyIsTheTextPlusOnePlusTheMargins) {
    EXPECT_EQ(balloon_body_size(kWelcome, kSpec), (Size{276, 63}));
    EXPECT_EQ(balloon_body_size({0, 0}, kSpec), (Size{25, 25}));
}

// Rect is left, top, width, height. The window is the body plus the 2, 1 shadow offset and the
// 16-high pointer: 278 by 80. Unflipped, the pointer sits above the body with its tip 16 in from
// the left, so left is the point's x minus 16 (250 gives 234). Mirrored, the tip moves to 276 - 1
// - 16 = 259 and the base runs back to 247. Flipped, the body is at the top, the tip is on row 78
// and the base on row 62.
TEST(BalloonGeometry, Placements) {
    const Size body{276, 63};
    struct Case {
        const char* what;
        Point point;
        Rect screen;
        Rect window;
        Point tip, base_a, base_b;
        bool mirrored, flipped;
    } cases[] = {
        {"the welcome balloon", {250, 140}, {0, 0, 1024, 768}, {234, 140, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
        {"fits exactly at the right", {1024 - 276 + 16, 100}, {0, 0, 1024, 768}, {1024 - 276, 100, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
        {"near the right edge", {1000, 140}, {0, 0, 1024, 768}, {1000 - 259, 140, 278, 80}, {259, 0}, {259, 16}, {247, 16}, true, false},
        {"fits exactly at the bottom", {250, 768 - 79}, {0, 0, 1024, 768}, {234, 768 - 79, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
        {"near the bottom", {250, 700}, {0, 0, 1024, 768}, {234, 700 - 78, 278, 80}, {16, 78}, {16, 62}, {28, 62}, false, true},
        {"near both", {1000, 700}, {0, 0, 1024, 768}, {741, 622, 278, 80}, {259, 78}, {259, 62}, {247, 62}, true, true},
        {"near the left edge: pushed right", {5, 140}, {0, 0, 1024, 768}, {0, 140, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
        {"right of the screen: mirrored and pushed left", {1030, 140}, {0, 0, 1024, 768}, {1024 - 276, 140, 278, 80}, {259, 0}, {259, 16}, {247, 16}, true, false},
        {"two monitors side by side", {1000, 140}, {0, 0, 2048, 768}, {984, 140, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
        {"second monitor's right edge", {2030, 140}, {0, 0, 2048, 768}, {2030 - 259, 140, 278, 80}, {259, 0}, {259, 16}, {247, 16}, true, false},
        {"a monitor left of the primary", {-1000, 140}, {-1024, 0, 2048, 768}, {-1016, 140, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
        {"left of a monitor left of the primary", {-1030, 140}, {-1024, 0, 2048, 768}, {-1024, 140, 278, 80}, {16, 0}, {16, 16}, {28, 16}, false, false},
    };
    // The balloon mirrors when its body would cross the screen's right edge and flips when it
    // would cross the bottom; the shadow alone may hang over. A body still off the screen, or
    // starting left of it, is pushed inside, and then the tip keeps its place in the window rather
    // than following the point.
    for (const auto& c : cases) {
        BalloonPlacement p = place_balloon(kWelcome, c.point, c.screen, kSpec);
        EXPECT_EQ(p.window, c.window) << c.what;
        EXPECT_EQ(p.body, (Rect{0, c.flipped ? 0 : 16, body.width, body.height})) << c.what;
        EXPECT_EQ(p.tip, c.tip) << c.what;
        EXPECT_EQ(p.base_a, c.base_a) << c.what;
        EXPECT_EQ(p.base_b, c.base_b) << c.what;
        EXPECT_EQ(p.mirrored, c.mirrored) << c.what;
        EXPECT_EQ(p.flipped, c.flipped) << c.what;
    }
}

// Where nothing pushes it, the tip's pixel lands on the point.
TEST(BalloonGeometry, TheTipPixelIsOnThePointWhereverTheBalloonTurns) {
    // One point for each mix of mirrored and flipped, none close enough to an edge to be pushed.
    for (Point pt : {Point{250, 140}, Point{1000, 140}, Point{250, 700}, Point{1000, 700}}) {
        BalloonPlacement p = place_balloon(kWelcome, pt, {0, 0, 1024, 768}, kSpec);
        BalloonMasks m = balloon_masks(p, kSpec);
        EXPECT_EQ(p.window.left + p.tip.x, pt.x);
        EXPECT_EQ(p.window.top + p.tip.y, pt.y);
        EXPECT_TRUE(m.border[m.at(p.tip.x, p.tip.y)]) << pt.x << "," << pt.y;
        // Only the tip's own pixel at its end of the pointer.
        int beyond = p.flipped ? p.tip.y - 1 : p.tip.y + 1;
        int end_row = p.flipped ? p.tip.y : p.tip.y;
        int count = 0;
        // Counting inside pixels along the tip's row shows the pointer ends in one pixel; beyond
        // is one row toward the body, which must be inside.
        for (int x = 0; x < m.width; ++x) count += m.inside[m.at(x, end_row)];
        EXPECT_EQ(count, 1);
        EXPECT_TRUE(m.inside[m.at(p.tip.x, beyond)]);
    }
}

TEST(BalloonGeometry, MasksOutlineTheUnionOfRoundedBodyAndPointer) {
    // The unpushed welcome balloon: the body spans rows 16 to 78, and the pointer rises from a
    // base at x 16 to 28 on row 16 to its tip at (16, 0).
    BalloonPlacement p = place_balloon(kWelcome, {250, 140}, {0, 0, 1024, 768}, kSpec);
    BalloonMasks m = balloon_masks(p, kSpec);
    ASSERT_EQ(m.width, 278);
    ASSERT_EQ(m.height, 80);
    auto in = [&](int x, int y) { return m.inside[m.at(x, y)] != 0; };
    auto border = [&](int x, int y) { return m.border[m.at(x, y)] != 0; };
    auto shadow = [&](int x, int y) { return m.shadow[m.at(x, y)] != 0; };
    // Rounded corners: the body's corner pixels are cut off, its edges are not.
    EXPECT_FALSE(in(0, 16));
    EXPECT_FALSE(in(275, 78));
    // Row 16 + 31 is the body's vertical middle, well clear of the rounded corners.
    EXPECT_TRUE(border(0, 16 + 31));
    EXPECT_TRUE(border(275, 16 + 31));
    EXPECT_TRUE(border(100, 16));
    EXPECT_TRUE(border(100, 78));
    EXPECT_FALSE(border(100, 40));
    // Where the pointer meets the body the outline is open.
    EXPECT_TRUE(in(20, 15));
    EXPECT_FALSE(border(20, 16));
    // x 12 and 30 lie outside the base's span of 16 to 28, so they are outside the pointer on
    // every row.
    EXPECT_FALSE(in(12, 8));
    EXPECT_FALSE(in(30, 8));
    // Shadow: the outline moved 2 right and 1 down, beside and below the body.
    EXPECT_TRUE(shadow(276, 40));
    EXPECT_TRUE(shadow(277, 40));
    EXPECT_TRUE(shadow(100, 79));
    // Shadow is never set where the body is inside, so the moved outline shows only beside and
    // below the body.
    EXPECT_FALSE(shadow(100, 40));
    EXPECT_FALSE(shadow(277, 16)) << "the shadow's corner is rounded too";
    // Checked for every pixel: shape is exactly inside or shadow, the two never overlap, and the
    // outline lies within inside.
    for (std::size_t i = 0; i < m.shape.size(); ++i) {
        ASSERT_EQ(m.shape[i] != 0, m.inside[i] || m.shadow[i]);
        ASSERT_FALSE(m.inside[i] && m.shadow[i]);
        ASSERT_TRUE(!m.border[i] || m.inside[i]);
    }
    // Every inside pixel beside an outside one is on the outline.
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            if (!in(x, y)) continue;
            // A pixel is an edge when it lies on the window's border or any of its four neighbours
            // is outside; diagonals do not count.
            bool edge = x == 0 || y == 0 || !in(x - 1, y) || !in(x + 1, y) || !in(x, y - 1) || !in(x, y + 1);
            ASSERT_EQ(border(x, y), edge) << x << "," << y;
        }
}

// ---- pixels -------------------------------------------------------------------

std::uint32_t rgb(int r, int g, int b) { return 0xff000000u | (r << 16) | (g << 8) | b; }

// A 40 by 20 text at (20, 0) on a 400 by 300 screen gives a 65 by 45 body under the pointer, in a
// 67 by 62 window, neither mirrored nor flipped.
TEST(BalloonPaint, FillBorderShadowAndBlendOverWhatLiesBeneath) {
    BalloonPlacement p = place_balloon({40, 20}, {20, 0}, {0, 0, 400, 300}, kSpec);
    BalloonMasks m = balloon_masks(p, kSpec);
    const std::uint32_t under = rgb(64, 96, 128);
    std::vector<std::uint32_t> img(static_cast<std::size_t>(m.width) * m.height, under), beneath = img;
    PixelImage image{img.data(), m.width}, below{beneath.data(), m.width};
    BalloonColours colours;
    // The base pass paints fill, border and shadow. Text is drawn between the two calls, and
    // finishing then blends every inside pixel, glyphs included, over below.
    paint_balloon_base(image, m, kSpec.shadow_offset, colours);
    img[m.at(30, 30)] = rgb(0, 0, 0);  // as if a glyph were drawn there
    finish_balloon(image, below, m, colours);

    // 10 % transparency makes the balloon 90 % opaque, rounded to nearest: mix(255, 64) = (22950 +
    // 640 + 50) / 100 = 236.
    auto mix = [](int a, int b) { return (a * 90 + b * 10 + 50) / 100; };
    EXPECT_EQ(img[m.at(30, 40)], rgb(mix(255, 64), mix(255, 96), mix(225, 128)));
    EXPECT_EQ(img[m.at(30, 30)], rgb(mix(0, 64), mix(0, 96), mix(0, 128)));
    EXPECT_EQ(img[m.at(p.tip.x, p.tip.y)], rgb(mix(0, 64), mix(0, 96), mix(0, 128)));
    EXPECT_EQ(img[m.at(0, 40)], rgb(mix(0, 64), mix(0, 96), mix(0, 128)));
    // Inside the moved outline: each channel times 117 / 255.
    const int right = p.body.width;  // first column right of the body
    // A full shadow scales what lies beneath by 117 / 255, rounded: dark(64) = (7488 + 127) / 255
    // = 29.
    auto dark = [](int v) { return (v * 117 + 127) / 255; };
    EXPECT_EQ(img[m.at(right, 40)], rgb(dark(64), dark(96), dark(128)));
    // Its edge is softened: darker than nothing, lighter than the full shadow.
    std::uint32_t soft = img[m.at(right + 1, 40)];
    EXPECT_GT(soft & 0xff, static_cast<std::uint32_t>(dark(128)));
    EXPECT_LT(soft & 0xff, 128u);
    // Outside the shape nothing changes.
    EXPECT_EQ(img[m.at(0, 0)], under);
    EXPECT_EQ(img[m.at(m.width - 1, 0)], under);
}

TEST(BalloonPaint, TranslucentPixelsForACompositor) {
    BalloonPlacement p = place_balloon({40, 20}, {20, 0}, {0, 0, 400, 300}, kSpec);
    BalloonMasks m = balloon_masks(p, kSpec);
    // A zeroed, fully transparent buffer, with nothing beneath to blend over.
    std::vector<std::uint32_t> img(static_cast<std::size_t>(m.width) * m.height, 0);
    PixelImage image{img.data(), m.width};
    BalloonColours colours;
    paint_balloon_base(image, m, kSpec.shadow_offset, colours);
    // No image beneath is given; alpha carries the blend instead. 255 × 90 % rounds to 230, and
    // the fill's blue 225 premultiplied is 225 × 230 / 255, about 203.
    finish_balloon_translucent(image, m, kSpec.shadow_offset, colours);
    // 90 % opaque, premultiplied.
    EXPECT_EQ(img[m.at(30, 40)], (230u << 24) | (230u << 16) | (230u << 8) | 203u);
    // Border pixels are black at the same 230 alpha.
    EXPECT_EQ(img[m.at(0, 40)], 230u << 24);
    // A full shadow lets 117 / 255 of what is beneath through.
    EXPECT_EQ(img[m.at(p.body.width, 40)], (255u - 117u) << 24);
    // Outside the shape the pixel stays fully transparent.
    EXPECT_EQ(img[m.at(0, 0)], 0u);
}

}  // namespace
