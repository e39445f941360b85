#include <gtest/gtest.h>

#include "platform/compound_text.h"
#include "ui/window/placement.h"

namespace {

using kada::platform::utf8_to_compound_text;

const std::string kGbRight = "\x1b$)A";
const std::string kLatin1Right = "\x1b-A";
const std::string kUtf8Begin = "\x1b%G";
const std::string kUtf8End = "\x1b%@";

TEST(CompoundText, EncodesEachScriptWithItsDesignation) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain title\t1.0", "plain title\t1.0"},
        {"caf\xc3\xa9", "caf\xe9"},  // Latin-1 sits in the initial right half
        // The window's title: one designation, ASCII keeps its place in between.
        {"咔嗒云点播 1.0  by 咔嗒网", kGbRight + "\xdf\xc7\xe0\xaa\xd4\xc6\xb5\xe3\xb2\xa5 1.0  by \xdf\xc7\xe0\xaa\xcd\xf8"},
        // Back to Latin-1 after Chinese needs its designation again.
        {"网\xc3\xa9", kGbRight + "\xcd\xf8" + kLatin1Right + "\xe9"},
        // Outside GB 2312: an extended UTF-8 segment, and the right half is
        // designated anew after it.
        {"a\xf0\x9f\x98\x80网", "a" + kUtf8Begin + "\xf0\x9f\x98\x80" + kUtf8End + kGbRight + "\xcd\xf8"},
        // Control characters and malformed bytes are dropped.
        {std::string("a\x01\x1b" "b\xff\xc3", 6), "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_compound_text(c.in), c.out) << c.in;
}

TEST(Placement, ClientGeometryTakesTheFrameInDevicePixels) {
    struct Case {
        kada::FrameExtents frame;
        int scale;
        kada::ClientGeometry expected;
    };
    const Case cases[] = {
        {{1, 1, 20, 1}, 1, {{898, 579}, {898, 579}}},
        {{0, 0, 37, 0}, 1, {{900, 563}, {900, 563}}},
        // openbox at scale 2 draws the same 1 + 20 pixel frame: 1798 × 1179
        // device pixels, an odd height that no whole logical size gives.
        {{1, 1, 20, 1}, 2, {{899, 590}, {1798, 1179}}},
        {{0, 0, 37, 0}, 2, {{900, 582}, {1800, 1163}}},
        {{4, 4, 30, 4}, 3, {{898, 589}, {2692, 1766}}},
        {{5000, 0, 0, 0}, 2, {{1, 600}, {1, 1200}}},
        {{}, 0, {{900, 600}, {900, 600}}},  // a scale below one counts as one
    };
    for (const auto& c : cases)
        EXPECT_EQ(kada::client_geometry_for({900, 600}, c.frame, c.scale), c.expected) << c.scale;
}

}  // namespace
