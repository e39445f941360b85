// The skin file format without GTK: every way a file or a source can be
// wrong, and what a good one turns into.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "skin/engine/skin_format.h"

namespace kada::skin {
// Lets gtest print a Result as its numeric code in failure messages; it sits in Result's own
// namespace so gtest's argument-dependent lookup finds it.
void PrintTo(Result r, std::ostream* os) { *os << "code " << static_cast<int>(r); }
}  // namespace kada::skin

namespace {

using namespace kada::skin;
using Bytes = std::vector<std::uint8_t>;

// Appends v little-endian, lowest byte first, so 0x01020304 becomes 04 03 02 01; the helpers write
// every version, length and metric this way.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// With the default 4-byte magic the header is 8 bytes, which is why the cut test starts its walk
// at offset 8.
Bytes header(std::string_view magic = ".SHE", std::uint32_t version = 1) {
    Bytes b(magic.begin(), magic.end());
    put32(b, version);
    return b;
}

// A section is a 4-byte tag, a 32-bit length and the body, so tags such as "CSS " carry a trailing
// space. len replaces only the written length, letting a row claim more than follows:
// section("NAME", text("abc"), 4) writes length 4 and then just 3 bytes.
Bytes section(std::string_view tag, const Bytes& body, std::optional<std::uint32_t> len = std::nullopt) {
    Bytes b(tag.begin(), tag.end());
    put32(b, len.value_or(std::uint32_t(body.size())));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The string's bytes, with no terminator and no length of their own.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One COLR or METR entry: a single length byte, the name, then the value with no length, so the
// reader must know each value's size (3 bytes for a colour, 4 for a metric, as the helpers here
// write them).
Bytes entry(std::string_view name, Bytes value) {
    Bytes b;
    b.push_back(std::uint8_t(name.size()));
    for (char c : name) b.push_back(std::uint8_t(c));
    for (auto v : value) b.push_back(v);
    return b;
}

// Negative limits are written as their 32-bit patterns, so the rows below pass 0xFFFFFFFF for -1
// and 0x80000000 for INT_MIN.
Bytes metric(std::string_view name, std::uint32_t v) {
    Bytes value;
    put32(value, v);
    return entry(name, value);
}

// Every colour once, then `extra` appended; `skip` left out.
Bytes colours(std::string_view skip = "", const Bytes& extra = {}) {
    Bytes b;
    // The k-th name in kColourNames, counting from 1, gets {k, 2k, 3k}: the first gets {1, 2, 3}
    // and the fifteenth {15, 30, 45}, which AGoodFileReadsBackExactly relies on.
    std::uint8_t k = 0;
    for (auto n : kColourNames) {
        // k rises before the skip check, so leaving a colour out does not shift the values of the
        // colours after it.
        ++k;
        if (n == skip) continue;
        auto e = entry(n, {k, std::uint8_t(k * 2), std::uint8_t(k * 3)});
        b.insert(b.end(), e.begin(), e.end());
    }
    // extra goes after the full set, so a row can add a duplicate, an unknown name or a broken
    // entry without losing any required colour.
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Concatenation for building files from pieces; a is taken by value and grown, so neither operand
// is changed.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The smallest valid file: header, NAME and a complete COLR, with METR and CSS added only when
// given. An empty css means no CSS section at all, which is why the row for an empty CSS section
// appends its own.
Bytes file(const Bytes& metrics = {}, std::string_view css = "", std::string_view name = "test") {
    Bytes f = header() + section("NAME", text(name)) + section("COLR", colours());
    if (!metrics.empty()) f = f + section("METR", metrics);
    if (!css.empty()) f = f + section("CSS ", text(css));
    return f;
}

// A valid file whose only variable part is the style sheet.
Bytes with_css(std::string_view css) { return file({}, css); }

struct FileCase {
    const char* what;
    Bytes bytes;
    Result expected;
};

// Each row breaks one rule and names the code it must get, which also fixes the order of checks:
// magic comes before version, and the 1 MiB size limit comes before tags, so the PAD row is
// TooLarge, not OutOfRange. A file that ends right after its header is MissingOrRepeated rather
// than Truncated, since nothing in it is cut short.
TEST(SkinFile, EachFaultIsRefusedWithItsCode) {
    // A file with all four sections; grown adds one byte after the last, too few for a section
    // header, so the file must be Truncated rather than the byte ignored.
    Bytes good = file(metric("gradient", 10), "button { color: @skin_text; }\n");
    Bytes grown = good;
    grown.push_back(0);
    const FileCase cases[] = {
        {"empty", {}, Result::NotASkin},
        {"shorter than the header", text(".SHE\x01"), Result::NotASkin},
        {"header only", header(), Result::MissingOrRepeated},
        {"wrong magic", header(".SHF") + section("NAME", text("x")) + section("COLR", colours()), Result::NotASkin},
        {"magic of another case", header(".she") + section("NAME", text("x")), Result::NotASkin},
        {"version 0", header(".SHE", 0) + section("NAME", text("x")), Result::BadVersion},
        {"version 2", header(".SHE", 2), Result::BadVersion},
        {"version all ones", header(".SHE", 0xFFFFFFFF), Result::BadVersion},
        {"a stray byte after the sections", grown, Result::Truncated},
        {"a section header cut short", header() + text("NAM"), Result::Truncated},
        {"a length one past the end", header() + section("NAME", text("abc"), 4), Result::Truncated},
        {"a huge NAME length", header() + section("NAME", text("abc"), 0xFFFFFFFF), Result::Truncated},
        {"a huge COLR length", header() + section("NAME", text("x")) + section("COLR", colours(), 0xFFFFFFFF),
         Result::Truncated},
        {"a huge CSS length", file() + section("CSS ", text("a{}"), 0xFFFFFFF0), Result::Truncated},
        {"an unknown tag", file() + section("ICON", text("x")), Result::OutOfRange},
        {"a tag of another case", file() + section("css ", text("a{}")), Result::OutOfRange},
        {"a repeated tag", file() + section("NAME", text("again")), Result::MissingOrRepeated},
        {"no NAME", header() + section("COLR", colours()), Result::MissingOrRepeated},
        {"no COLR", header() + section("NAME", text("x")), Result::MissingOrRepeated},
        {"an empty name", file({}, "", ""), Result::OutOfRange},
        {"a name of 65 bytes", file({}, "", std::string(65, 'n')), Result::OutOfRange},
        {"a name of 64 bytes", file({}, "", std::string(64, 'n')), Result::Ok},
        {"a name in Chinese", file({}, "", "极光 aero"), Result::Ok},
        {"a name not UTF-8", file({}, "", "a\xC3("), Result::BadText},
        {"a name cut inside a character", file({}, "", "a\xE6\x9E"), Result::BadText},
        {"an overlong slash", file({}, "", "\xC0\xAF"), Result::BadText},
        {"a surrogate", file({}, "", "\xED\xA0\x80"), Result::BadText},
        {"past U+10FFFF", file({}, "", "\xF4\x90\x80\x80"), Result::BadText},
        {"a control character in the name", file({}, "", "a\x01z"), Result::BadText},
        {"a NUL in the name", file({}, "", std::string_view("a\0z", 3)), Result::BadText},
        {"a newline in the name", file({}, "", "a\nz"), Result::BadText},
        {"DEL in the name", file({}, "", "a\x7Fz"), Result::BadText},
        {"a C1 control in the name", file({}, "", "a\xC2\x85z"), Result::BadText},
        {"a missing colour", header() + section("NAME", text("x")) + section("COLR", colours("caret")),
         Result::MissingOrRepeated},
        {"an empty COLR", header() + section("NAME", text("x")) + section("COLR", {}), Result::MissingOrRepeated},
        {"a repeated colour", header() + section("NAME", text("x")) + section("COLR", colours("", entry("face", {1, 2, 3}))),
         Result::MissingOrRepeated},
        {"an unknown colour", header() + section("NAME", text("x")) + section("COLR", colours("", entry("tint", {1, 2, 3}))),
         Result::OutOfRange},
        {"a colour name in capitals", header() + section("NAME", text("x")) + section("COLR", colours("face", entry("FACE", {1, 2, 3}))),
         Result::OutOfRange},
        {"a colour name of 0 bytes", header() + section("NAME", text("x")) + section("COLR", colours("", Bytes{0})),
         Result::OutOfRange},
        {"a colour name of 33 bytes",
         header() + section("NAME", text("x")) + section("COLR", colours("", entry(std::string(33, 'a'), {1, 2, 3}))),
         Result::OutOfRange},
        {"a colour cut short in its value", header() + section("NAME", text("x")) + section("COLR", colours("", entry("face", {1}))),
         Result::Truncated},
        {"a colour name length past the section", header() + section("NAME", text("x")) + section("COLR", colours("", Bytes{20, 'f'})),
         Result::Truncated},
        {"metrics at their limits", file(metric("button_radius", 16) + metric("field_radius", 0) + metric("border_width", 4) + metric("gradient", 40)),
         Result::Ok},
        {"a radius of 17", file(metric("button_radius", 17)), Result::OutOfRange},
        {"a border of -1", file(metric("border_width", 0xFFFFFFFF)), Result::OutOfRange},
        {"a gradient of INT_MIN", file(metric("gradient", 0x80000000)), Result::OutOfRange},
        {"an unknown metric", file(metric("shadow", 1)), Result::OutOfRange},
        {"a repeated metric", file(metric("gradient", 1) + metric("gradient", 2)), Result::MissingOrRepeated},
        {"a metric cut short", file(metric("gradient", 1) + Bytes{3, 'a', 'b', 'c', 0}), Result::Truncated},
        {"an empty CSS section", file() + section("CSS ", {}), Result::Ok},
        {"CSS with tabs and CRLF", with_css("button {\r\n\tcolor: red;\r\n}\r\n"), Result::Ok},
        {"CSS with a NUL", with_css(std::string_view("a{}\0b{}", 7)), Result::BadText},
        {"CSS with an escape character", with_css("a{}\x1b"), Result::BadText},
        {"CSS not UTF-8", with_css("label { font-family: \"\xFF\"; }"), Result::BadText},
        {"CSS of 256 KiB", with_css("/*" + std::string((256u << 10) - 4, ' ') + "*/"), Result::Ok},
        {"CSS of 256 KiB and a byte", with_css("/*" + std::string((256u << 10) - 3, ' ') + "*/"), Result::TooLarge},
        {"a file of 1 MiB and a byte", file() + section("PAD ", Bytes((1u << 20), 0)), Result::TooLarge},
        {"url()", with_css("window { background-image: url(\"file:///etc/passwd\"); }"), Result::BadStyleSheet},
        {"URL() in capitals", with_css("window { background-image: URL(x.png); }"), Result::BadStyleSheet},
        {"url( with a hex escape", with_css("window { background-image: u\\72l(x.png); }"), Result::BadStyleSheet},
        {"url( with a hex escape and its space", with_css("window { background-image: ur\\6C (x.png); }"), Result::BadStyleSheet},
        {"url( with a character escape", with_css("window { background-image: u\\rl(x.png); }"), Result::BadStyleSheet},
        {"url( in a comment", with_css("/* url(http://example.com/) */ a {}"), Result::BadStyleSheet},
        {"url split by a comment", with_css("a { background-image: url/**/(x); }"), Result::BadStyleSheet},
        {"url and ( apart", with_css("a { background-image: url ( x ); }"), Result::BadStyleSheet},
        {"@import", with_css("@import \"other.css\";"), Result::BadStyleSheet},
        {"@IMPORT", with_css("@IMPORT 'other.css';"), Result::BadStyleSheet},
        {"@import escaped", with_css("@\\69mport 'other.css';"), Result::BadStyleSheet},
        {"@import with the at sign escaped", with_css("\\40 import 'other.css';"), Result::BadStyleSheet},
        {"-gtk-icontheme(", with_css("a { -gtk-icon-source: -gtk-icontheme(\"edit-find\"); }"), Result::BadStyleSheet},
        {"image(", with_css("a { background-image: image(red); }"), Result::BadStyleSheet},
        {"-gtk-scaled with an image inside", with_css("a { background-image: -gtk-scaled(Image(x)); }"), Result::BadStyleSheet},
        {"a key binding set", with_css("@binding-set b { bind \"Return\" { \"activate\" () }; }"), Result::BadStyleSheet},
        {"a key binding property", with_css("entry { -gtk-key-bindings: b; }"), Result::BadStyleSheet},
        {"a gradient is no image(", with_css("button { background-image: linear-gradient(red, blue); }"), Result::Ok},
        {"a curly word before (", with_css("button { box-shadow: 0 0 2px alpha(red, 0.5); }"), Result::Ok},
    };
    for (const auto& c : cases) {
        Skin s;
        // s.name is preset so a refusal can be seen to leave the skin as it was: parse_skin must
        // not write into s unless the whole file passes.
        s.name = "untouched";
        Outcome o = parse_skin(c.bytes, s);
        EXPECT_EQ(o.code, c.expected) << c.what << ": " << o.why;
        if (c.expected != Result::Ok) {
            // Every refusal must also explain itself in o.why.
            EXPECT_FALSE(o.why.empty()) << c.what;
            EXPECT_EQ(s.name, "untouched") << c.what;
        }
    }
}

// Cuts the good file at every length from the end of the header to one byte short, and checks each
// prefix.
TEST(SkinFile, EveryCutOfAGoodFileIsRefusedAsTruncatedUnlessItEndsOnASection) {
    Bytes good = file(metric("button_radius", 5) + metric("gradient", 10), "button { color: @skin_text; }\n");
    // Walking the sections by their lengths from offset 8 records where each one starts; a cut at
    // such a point leaves only whole sections.
    std::vector<std::size_t> boundaries;
    for (std::size_t at = 8; at < good.size();) {
        boundaries.push_back(at);
        // The length is read little-endian. The top byte is widened to 32 bits before its shift by
        // 24, so a high bit cannot overflow the int it would otherwise be promoted to.
        std::uint32_t len = good[at + 4] | good[at + 5] << 8 | good[at + 6] << 16 | std::uint32_t(good[at + 7]) << 24;
        at += 8 + len;
    }
    ASSERT_EQ(boundaries.size(), 4u);  // NAME, COLR, METR, CSS
    Skin s;
    // The whole file must pass first, or the results for its prefixes would prove nothing.
    ASSERT_TRUE(parse_skin(good, s));
    for (std::size_t n = 8; n < good.size(); ++n) {
        Outcome o = parse_skin(std::span(good).first(n), s);
        bool on_boundary = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
        // Off a boundary the cut falls inside a section header or body, so the result is
        // Truncated. On the first two boundaries, offset 8 and the start of COLR, NAME or COLR is
        // gone. At later boundaries only optional sections are lost, so the prefix is a valid
        // skin.
        if (!on_boundary) {
            EXPECT_EQ(o.code, Result::Truncated) << "cut at " << n;
        } else if (n <= boundaries[1]) {
            EXPECT_EQ(o.code, Result::MissingOrRepeated) << "cut at " << n;  // NAME or COLR gone
        } else {
            EXPECT_EQ(o.code, Result::Ok) << "cut at " << n;  // METR and CSS are optional
        }
    }
}

// Reads a file with two metrics given and two left to their defaults, then checks that section
// order does not matter and that encode_skin and parse_skin round trip.
TEST(SkinFile, AGoodFileReadsBackExactly) {
    Bytes f = file(metric("gradient", 25) + metric("button_radius", 0), "entry { caret-color: @skin_caret; }\n", "极光");
    Skin s;
    ASSERT_TRUE(parse_skin(f, s));
    EXPECT_EQ(s.name, "极光");
    // Face gets {1, 2, 3} because colours() gives the first name in kColourNames k = 1; Accent's
    // {15, 30, 45} makes it the fifteenth.
    EXPECT_EQ(s.colours[Face], (Rgb{1, 2, 3}));
    EXPECT_EQ(s.colours[Accent], (Rgb{15, 30, 45}));
    EXPECT_EQ(s.metrics[Gradient], 25);
    EXPECT_EQ(s.metrics[ButtonRadius], 0);
    EXPECT_EQ(s.metrics[FieldRadius], 0);  // its default
    EXPECT_EQ(s.metrics[BorderWidth], 1);  // its default
    EXPECT_EQ(s.css, "entry { caret-color: @skin_caret; }\n");
    // Sections in another order read the same.
    Bytes shuffled = header() + section("METR", metric("gradient", 25) + metric("button_radius", 0)) +
                     section("CSS ", text(s.css)) + section("COLR", colours()) + section("NAME", text("极光"));
    Skin t;
    ASSERT_TRUE(parse_skin(shuffled, t));
    // The shuffled file puts the sections in a different order and must still give an equal Skin.
    EXPECT_EQ(s, t);
    Skin u;
    // The round trip compares Skins, not bytes; the byte-for-byte check against compiler output is
    // in CompilesAndReadsBackAsTheSameSkin.
    ASSERT_TRUE(parse_skin(encode_skin(s), u));
    EXPECT_EQ(s, u);
}

std::string source_with(const std::string& extra, const std::string& skip = "") {
    std::string s = "# a test skin\nname test skin\n";
    // The third value is upper case, so the compiler must accept either case of hex digit; it is
    // ButtonFace's value, read back as 0xe1 in CompilesAndReadsBackAsTheSameSkin.
    const char* values[] = {"#dfe7f1", "#000000", "#E1E1E1", "#101010", "#e5f1fb", "#cce4f7", "#adadad", "#0078d7",
                            "#ffffff", "#000000", "#7a7a7a", "#0078d7", "#ffffff", "#000000", "#0078d7"};
    for (std::size_t c = 0; c < kColourCount; ++c)
        if (kColourNames[c] != skip) s += "colour " + std::string(kColourNames[c]) + " " + values[c] + "\n";
    return s + extra;
}

// A skin changes how the controls look; it cannot hide them, draw on them
// or keep the processor busy, whoever wrote the file.
TEST(SkinStyleSheet, KeepsToColoursBordersRadiiSmallShadowsAndOneGradient) {
    // Accepted sheets: shadows using alpha(), inset and more than one shadow; mix(), shade(),
    // lighter() and darker() of skin colours; a single linear-gradient() with three stops or an
    // angle; a negative outline-offset; braces inside a comment; a stray ';'; and an empty sheet.
    const char* taken[] = {
        "button { box-shadow: inset 0 1px alpha(white, 0.7); }",
        "button:hover { box-shadow: inset 0 1px alpha(white, 0.9), 0 0 3px alpha(@skin_focus, 0.5); }",
        "button:active { box-shadow: none; }",
        "button { padding: 2px 6px; letter-spacing: 1px; }",
        "button { box-shadow: 2px 2px 0 @skin_button_border; }",
        "button { border-bottom-width: 2px; border-bottom-color: @skin_focus; }",
        "button:focus:hover, entry:disabled { color: mix(@skin_text, #fff, 0.25); background-color: shade(@skin_face, 1.1); }",
        "entry:focus { border: 2px solid rgb(10, 20, 30); border-radius: 0 4px 16px 2px; outline-offset: -2px; }",
        "button { background-image: linear-gradient(to bottom, #ffffff, @skin_button_face 60%, darker(@skin_button_face)); }",
        "button:checked { background-image: linear-gradient(180deg, lighter(@skin_accent), @skin_accent); }",
        "/* a comment { } */ button { caret-color: @skin_caret; ; }",
        "",
    };
    for (const char* css : taken) {
        Skin s;
        Outcome o = parse_skin(with_css(css), s);
        EXPECT_TRUE(o) << css << ": " << o.why;
    }
    struct Refused {
        std::string css, why;
    };
    // Each refusal pairs a sheet with a fragment its message must contain, so the message names
    // the property, selector or value at fault and, for lengths, the allowed range. Limits read
    // off the rows: shadow blur 0..4px, shadow offsets -4..4px, at most 4 shadows, padding 0..6px,
    // border width 0..4px, letter-spacing 0..2px, lengths in px only, and 2 to 4 stops in one
    // linear-gradient().
    const Refused refused[] = {
        {"button { animation: spin 1s infinite; }", "may not set 'animation'"},
        {"button { transition: all 10s; }", "may not set 'transition'"},
        {"@keyframes spin { from { color: red; } }", "at-rules such as '@keyframes'"},
        {"@define-color x red;", "at-rules"},
        {"button { box-shadow: 0 0 40px red; }", "40px is outside 0..4px"},
        {"button { box-shadow: 30px 0 red; }", "30px is outside -4..4px"},
        {"button { box-shadow: 0 0 3px 5px red; }", "5px is outside"},
        {"button { box-shadow: 0 0 1px red, 0 0 1px red, 0 0 1px red, 0 0 1px red, 0 0 1px red; }", "at most 4 shadows"},
        {"button::after { color: red; }", "not 'button::after'"},
        {"button { content: none; }", "may not set 'content'"},
        {"button { content: 'Account locked'; }", "quotes"},
        {"button { content: \"x\"; }", "quotes"},
        {"label { color: red; }", "not 'label'"},
        {"window { background-color: red; }", "not 'window'"},
        {"button label, entry { color: red; }", "not 'button label'"},
        {"* { color: red; }", "not '*'"},
        {"button:not(:hover) { color: red; }", "not 'button:not(:hover)'"},
        {"button { opacity: 0; }", "may not set 'opacity'"},
        {"button { font-size: 0; }", "may not set 'font-size'"},
        {"entry { min-height: 900px; }", "may not set 'min-height'"},
        {"button { text-shadow: 0 0 red; }", "may not set 'text-shadow'"},
        {"button { color: transparent; }", "no 'transparent' colour outside a shadow"},
        {"button { color: alpha(@skin_text, 0); }", "alpha() is allowed in shadows only"},
        {"entry { background-color: rgba(0, 0, 0, 0); }", "rgba() is allowed in shadows only"},
        {"button { color: #00000000; }", "#rgb or #rrggbb"},
        {"button { background-image: linear-gradient(red, blue), linear-gradient(red, blue); }", "one linear-gradient()"},
        {"button { background-image: radial-gradient(red, blue); }", "one linear-gradient()"},
        {"button { background-image: linear-gradient(red, blue, red, blue, red); }", "2 to 4 colour stops"},
        {"button { background-image: linear-gradient(red 0, alpha(blue, 0) 50%); }", "alpha() is allowed in shadows only"},
        {"button { background-size: 1px 1px; }", "may not set 'background-size'"},
        {"button { padding: 0 0 40px; }", "40px is outside 0..6px"},
        {"button { border-width: 10px; }", "10px is outside 0..4px"},
        {"button { border-radius: 1em; }", "a length in px"},
        {"button { letter-spacing: -5px; }", "outside 0..2px"},
        {"button { color: red !important; }", "'!'"},
        {"button { color: red; ", "never closed"},
        {"button { color: red; } /* open", "comment that is never closed"},
        {"button { entry { color: red; } }", "a block inside a block"},
        {"color: red;", "text outside a rule"},
        {"button { color red; }", "without ':'"},
        {"button { color: ; }", "no value"},
        {"button { color: red(1); }", "red() is not a colour"},
        {"button { -gtk-icon-effect: dim; }", "may not set '-gtk-icon-effect'"},
    };
    for (const auto& c : refused) {
        Skin s;
        Outcome o = parse_skin(with_css(c.css), s);
        // The code alone is not enough: why must contain the expected fragment, which shows the
        // refusal came from the intended rule.
        EXPECT_EQ(o.code, Result::BadStyleSheet) << c.css;
        EXPECT_NE(o.why.find(c.why), std::string::npos) << c.css << ": " << o.why;
    }
    // The compiler points at the line that breaks the rules.
    CompileOutcome r = compile_source(source_with("css\nbutton { color: red; }\nbutton { animation: x 1s; }\nend\n"));
    EXPECT_EQ(r.outcome.code, Result::BadStyleSheet);
    EXPECT_EQ(r.line, 20u) << r.outcome.why;
}

TEST(SkinSource, CompilesAndReadsBackAsTheSameSkin) {
    // The extra lines check leniency: an indented comment, CRLF endings, several spaces between
    // words, a blank line and an "end" padded with spaces.
    std::string src = source_with(
        "  # an indented comment\r\n"
        "metric gradient 12\r\n"
        "metric button_radius   6\n"
        "\n"
        "css\n"
        "button:hover { color: @skin_text; }\n"
        "entry { border-radius: 3px; }\n"
        "  end  \n");
    CompileOutcome r = compile_source(src);
    ASSERT_TRUE(r.outcome) << r.line << ": " << r.outcome.why;
    EXPECT_EQ(r.skin.name, "test skin");
    EXPECT_EQ(r.skin.colours[ButtonFace], (Rgb{0xe1, 0xe1, 0xe1}));
    EXPECT_EQ(r.skin.colours[ButtonText], (Rgb{0x10, 0x10, 0x10}));
    EXPECT_EQ(r.skin.metrics[Gradient], 12);
    EXPECT_EQ(r.skin.metrics[ButtonRadius], 6);
    // BorderWidth was never set in the source, so 1 is its default.
    EXPECT_EQ(r.skin.metrics[BorderWidth], 1);
    // Only the lines between css and end go into the sheet, each kept with its newline.
    EXPECT_EQ(r.skin.css, "button:hover { color: @skin_text; }\nentry { border-radius: 3px; }\n");
    EXPECT_EQ(r.css_first_line, 23u);
    Skin back;
    ASSERT_TRUE(parse_skin(r.bytes, back));
    EXPECT_EQ(back, r.skin);
    // Encoding the read-back skin gives exactly the compiler's bytes, so the compiler and
    // encode_skin write the same layout.
    EXPECT_EQ(encode_skin(back), r.bytes);
}

struct SourceCase {
    const char* what;
    std::string source;
    Result expected;
    // The 1-based line the fault is reported on.
    std::size_t line;
};

TEST(SkinSource, EachFaultIsReportedOnItsLine) {
    // The colours take lines 3 to 17 of source_with.
    const SourceCase cases[] = {
        {"an empty source", "", Result::MissingOrRepeated, 1},
        {"no name", "colour face #ffffff\n", Result::MissingOrRepeated, 1},
        {"a missing colour", source_with("", "caret"), Result::MissingOrRepeated, 16},
        {"a repeated colour", source_with("colour face #000000\n"), Result::MissingOrRepeated, 18},
        {"a second name", source_with("name again\n"), Result::MissingOrRepeated, 18},
        {"an unknown colour", source_with("colour tint #000000\n"), Result::OutOfRange, 18},
        {"a short colour", "name x\ncolour face #12345\n", Result::OutOfRange, 2},
        {"a colour without #", "name x\ncolour face 123456\n", Result::OutOfRange, 2},
        {"a colour not hex", "name x\ncolour face #12345g\n", Result::OutOfRange, 2},
        {"a colour with more after it", "name x\ncolour face #123456 #000000\n", Result::OutOfRange, 2},
        {"an unknown statement", source_with("color face #000000\n"), Result::OutOfRange, 18},
        {"a metric out of range", source_with("metric button_radius 17\n"), Result::OutOfRange, 18},
        {"a negative metric", source_with("metric gradient -1\n"), Result::OutOfRange, 18},
        {"a metric past 64 bits", source_with("metric gradient 99999999999999999999999\n"), Result::OutOfRange, 18},
        {"a metric not a number", source_with("metric gradient ten\n"), Result::OutOfRange, 18},
        {"a metric with more after it", source_with("metric gradient 1 2\n"), Result::OutOfRange, 18},
        {"a repeated metric", source_with("metric gradient 1\nmetric gradient 2\n"), Result::MissingOrRepeated, 19},
        {"an unknown metric", source_with("metric shadow 1\n"), Result::OutOfRange, 18},
        {"an empty name", "name\n", Result::OutOfRange, 1},
        {"a name of 65 bytes", "name " + std::string(65, 'x') + "\n", Result::OutOfRange, 1},
        {"a name with a control character", "name a\x01z\n", Result::BadText, 1},
        {"a name not UTF-8", "name a\xFFz\n", Result::BadText, 1},
        {"a style sheet with no end", source_with("css\na {}\n"), Result::Truncated, 18},
        {"two style sheets", source_with("css\nend\ncss\nend\n"), Result::MissingOrRepeated, 20},
        {"text after css", source_with("css a {}\nend\n"), Result::OutOfRange, 18},
        {"url( in the style sheet", source_with("css\na {}\nb { background-image: url(x.png); }\nend\n"),
         Result::BadStyleSheet, 20},
        {"url( split over lines", source_with("css\na { background-image: url\n(x.png); }\nend\n"), Result::BadStyleSheet,
         18},
        {"a control character in the style sheet", source_with("css\na {}\x07\nend\n"), Result::BadText, 19},
    };
    for (const auto& c : cases) {
        CompileOutcome r = compile_source(c.source);
        EXPECT_EQ(r.outcome.code, c.expected) << c.what << ": " << r.outcome.why;
        EXPECT_EQ(r.line, c.line) << c.what << ": " << r.outcome.why;
        // A failed compile hands back no bytes at all, not a partial file.
        EXPECT_TRUE(r.bytes.empty()) << c.what;
    }
}

// What the sheet must carry from the skin, not how the generator words it:
// each check names the fault it catches.
TEST(SkinCss, TheSheetNamesTheSkinsColoursAndKeepsItsOwnSheetLast) {
    // default_skin gives a full skin in which to change one colour; the bytes 0x12 0xab 0xef must
    // appear as lower-case #12abef.
    Skin s = default_skin();
    s.colours[Face] = Rgb{0x12, 0xab, 0xef};
    s.css = "button { padding: 2px; }";
    std::string css = skin_css(s);
    // A colour dropped, or written under another colour's name.
    EXPECT_NE(css.find("@define-color skin_face #12abef;"), std::string::npos);
    // The search stops at '#', so it checks only that each name is defined, not its value.
    for (auto n : kColourNames) EXPECT_NE(css.find("@define-color skin_" + std::string(n) + " #"), std::string::npos) << n;
    // The painted labels read the theme's name for the face colour: without
    // it they keep the desktop theme's background.
    EXPECT_NE(css.find("@define-color theme_bg_color @skin_face;"), std::string::npos);
    // The skin's own rules must come after every generated one, or the
    // generated ones override them; and they stay out when not asked for.
    EXPECT_TRUE(css.ends_with(s.css + "\n")) << css.substr(css.size() - std::min<std::size_t>(css.size(), 200));
    EXPECT_EQ(skin_css(s, false).find("padding: 2px"), std::string::npos);
    // No gradient asked for, none drawn.
    EXPECT_EQ(css.find("gradient"), std::string::npos);
    // The gradient's strength as a fraction GTK parses: a percentage
    // scaled wrong (5 as 0.5) or a decimal comma would change every button.
    for (auto [gradient, fraction] : {std::pair{40, "0.40"}, std::pair{5, "0.05"}}) {
        // The fraction is the metric over 100 with two decimals: 40 gives 0.40 and 5 gives 0.05.
        s.metrics[Gradient] = gradient;
        std::string graded = skin_css(s);
        EXPECT_NE(graded.find("mix(@skin_button_face, #ffffff, " + std::string(fraction) + ")"), std::string::npos)
            << gradient;
    }
    // The corner metric reaches the buttons.
    s.metrics[ButtonRadius] = 16;
    std::string graded = skin_css(s);
    EXPECT_NE(graded.find("border-radius: 16px"), std::string::npos);
    // What the engine makes itself passes its own check.
    EXPECT_FALSE(css_reaches_outside(graded));
    // default_skin must itself encode to a file that parses; this reuses s, which is not read
    // again.
    EXPECT_TRUE(parse_skin(encode_skin(default_skin()), s));
}

// Keys and values are separated by '=' and items by ';', with spaces around them ignored and empty
// items skipped. Only css and log with lower-case on or off are known, and for a repeated key the
// last value wins.
TEST(SkinArgument, KeysValuesAndRefusals) {
    struct Case {
        const char* argument;
        Result expected;
        bool own_css, log;
    };
    // The null row expects log false although log is preset true, so a successful parse resets
    // every option it is not given to its default: own_css on, log off.
    const Case cases[] = {
        {nullptr, Result::Ok, true, false},
        {"", Result::Ok, true, false},
        {";; ;", Result::Ok, true, false},
        {"css=off", Result::Ok, false, false},
        {" log = on ; css=on ;", Result::Ok, true, true},
        {"log=on;log=off", Result::Ok, true, false},
        {"css", Result::BadArgument, true, false},
        {"css=maybe", Result::BadArgument, true, false},
        {"css=ON", Result::BadArgument, true, false},
        {"theme=dark", Result::BadArgument, true, false},
        {"=on", Result::BadArgument, true, false},
    };
    for (const auto& c : cases) {
        EngineOptions o;
        o.log = true;  // shows whether a refusal left it alone
        Outcome r = parse_engine_argument(c.argument, o);
        EXPECT_EQ(r.code, c.expected) << (c.argument ? c.argument : "(null)");
        // On success both options are compared; on refusal only that log kept its preset true,
        // which shows o was left untouched.
        if (r) {
            EXPECT_EQ(o.own_css, c.own_css) << c.argument;
            EXPECT_EQ(o.log, c.log) << c.argument;
        } else {
            EXPECT_TRUE(o.log) << c.argument;
        }
    }
}

}  // namespace
