/*
 * Checks the address helpers and the window placement helpers against fixed expectations. It
 * covers the welcome and play addresses built on the configured play host, how content is appended
 * to the play prefix, and the welcome balloon text's line breaks. It also covers the arithmetic
 * that centres a 900 by 600 window on a screen and takes a frame's edges off it.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "ui/window/placement.h"
#include "ui/window/texts.h"

namespace {

TEST(Addresses, WelcomeAndPlayPrefixUseThePlayHost) {
    std::string host(kada::config::kPlayHost);
    EXPECT_EQ(kada::welcome_page_address(), "http://" + host + "/img/1.html");
    EXPECT_EQ(kada::play_page_prefix(), "http://" + host + "/play.php?str=");
}

// Content goes after the prefix untouched: spaces, non-ASCII text, an embedded NUL and invalid
// bytes are all kept. The size check also catches a copy that stops at the NUL, which a plain
// string comparison of a truncated copy would miss only by length.
TEST(Addresses, PlayPageAddressIsPrefixAndContentByteForByte) {
    const std::string contents[] = {
        "",
        " http://example.com/a.mp4 ",
        "http://example.com/v?a=1&b=2",
        "ed2k://|file|电影.rmvb|123456|0123456789ABCDEF0123456789ABCDEF|/",
        "magnet:?xt=urn:btih:abcdef&dn=a%20b&tr=udp://t:80",
        "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg==",
        "hello",
        "http://例子.中国/视频.mp4",
        "%23 stays as typed",
        std::string("\x01\x7f\xff\xfe", 4),
        std::string("a\0b", 3),
        std::string(100000, 'x'),
    };
    for (const auto& c : contents) {
        std::string a = kada::play_page_address(c);
        EXPECT_EQ(a, kada::play_page_prefix() + c);
        EXPECT_EQ(a.size(), kada::play_page_prefix().size() + c.size());
    }
}

// A '#' would end the address's query: the service would never see what
// follows it. It goes as %23; nothing else changes.
TEST(Addresses, NumberSignIsSentEscapedAndNothingElseChanges) {
    // Only the '#' changes. A %23 already in the content stays as typed, so escaping is never
    // applied twice.
    const struct {
        std::string content, sent;
    } cases[] = {
        {"ed2k://|file|Part#2.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/",
         "ed2k://|file|Part%232.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/"},
        {"http://example.com/v?a=1&b=2#frag", "http://example.com/v?a=1&b=2%23frag"},
        {"#", "%23"},
        {"##a#", "%23%23a%23"},
        {" a#%23 ", " a%23%23 "},
        {std::string("#\0#", 3), std::string("%23\0%23", 7)},
        {"电影#1", "电影%231"},
    };
    for (const auto& c : cases) EXPECT_EQ(kada::play_page_address(c.content), kada::play_page_prefix() + c.sent);
    // Each of 50000 signs becomes three bytes, so the address grows by exactly three times the
    // content.
    std::string many(50000, '#');
    std::string a = kada::play_page_address(many);
    EXPECT_EQ(a.size(), kada::play_page_prefix().size() + 3 * many.size());
    EXPECT_EQ(a.find('#'), std::string::npos);
}

// The balloon lays the text out line by line at CR LF: a lost or doubled
// break, a bare LF or a line changed shows on screen.
TEST(Addresses, WelcomeTextHasThreeLines) {
    // Splits at each CR LF; the last piece, after the final break or the whole text if there is
    // none, is pushed after the loop.
    std::vector<std::string_view> lines;
    std::string_view t = kada::kWelcomeText;
    for (std::size_t at; (at = t.find("\r\n")) != std::string_view::npos; t.remove_prefix(at + 2))
        lines.push_back(t.substr(0, at));
    lines.push_back(t);
    EXPECT_EQ(lines, (std::vector<std::string_view>{"云点播支持普通的链接格式例如http、ftp开头",
                                                    "的网址和电驴格式例如ed2k开头的网址以及迅雷",
                                                    "格式例如thunder开头的网址"}));
}

// The offset is half of screen minus window, truncated toward zero: 1024 - 900 = 124 gives 62. For
// 897, -3 / 2 gives -1, not -2. A zero screen gives -450, -300.
TEST(Placement, CentresWithTruncationTowardZero) {
    const struct {
        kada::Size screen;
        kada::Point expected;
    } cases[] = {
        {{1024, 768}, {62, 84}},  {{800, 600}, {-50, 0}},   {{1920, 1080}, {510, 240}},
        {{899, 599}, {0, 0}},     {{897, 597}, {-1, -1}},   {{901, 601}, {0, 0}},
        {{640, 480}, {-130, -60}}, {{0, 0}, {-450, -300}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kada::centred_position(c.screen, {900, 600}), c.expected)
            << c.screen.width << "x" << c.screen.height;
}

TEST(Placement, ClientSizeLeavesRoomForTheFrame) {
    // The frame's first two values come off the width and the last two off the height: 900 - 1 - 1
    // = 898 and 600 - 20 - 1 = 579.
    EXPECT_EQ(kada::client_size_for({900, 600}, {1, 1, 20, 1}), (kada::Size{898, 579}));
    EXPECT_EQ(kada::client_size_for({900, 600}, {}), (kada::Size{900, 600}));
    // A frame larger than the window still leaves at least 1 by 1.
    EXPECT_EQ(kada::client_size_for({900, 600}, {500, 500, 700, 0}), (kada::Size{1, 1}));
}

}  // namespace
