#include <gtest/gtest.h>

#include <string>

#include "ui/input_box/text_model.h"
#include "ui/input_box/word_boundaries.h"

namespace {

using kada::Utf8Text;
using kada::WordScanner;

// Byte offsets of characters agree with a plain count from the start,
// across the index's blocks and after edits that drop part of the index.
TEST(Utf8Text, CharAndByteOffsetsStayRightAcrossBlocksAndEdits) {
    Utf8Text t;
    std::string plain;
    for (int i = 0; i < 3000; ++i) plain += i % 3 ? "a" : "咔";  // 1- and 3-byte characters
    t.insert(0, plain);
    auto check = [&](const char* when) {
        const std::string& s = t.str();
        std::size_t ch = 0;
        for (std::size_t b = 0; b <= s.size(); ++b) {
            if (b < s.size() && kada::utf8_continuation(s[b])) continue;
            ASSERT_EQ(t.char_of(b), ch) << when << " byte " << b;
            ASSERT_EQ(t.byte_of(ch), b) << when << " char " << ch;
            ++ch;
        }
        EXPECT_EQ(t.chars(), ch - 1) << when;
        EXPECT_EQ(t.byte_of(ch + 10), s.size()) << when;
    };
    check("fresh");
    t.insert(t.byte_of(1500), "é€𝄞");
    check("after an insert in the middle");
    t.erase(t.byte_of(10), t.byte_of(2000));
    check("after an erase over several blocks");
    t.erase(0, t.size());
    EXPECT_EQ(t.chars(), 0u);
    EXPECT_EQ(t.byte_of(0), 0u);
}

TEST(Utf8Text, StepsStopAtCharacterBoundariesAndTheEnds) {
    Utf8Text t;
    t.insert(0, "a咔b");
    EXPECT_EQ(t.next(1), 4u);
    EXPECT_EQ(t.prev(4), 1u);
    EXPECT_EQ(t.floor(2), 1u);
    EXPECT_EQ(t.floor(99), t.size());
    EXPECT_EQ(t.forward(0, 99), t.size());
    EXPECT_EQ(t.back(5, 99), 0u);
    EXPECT_EQ(t.at(1), 0x5494u);
}

struct WordCase {
    const char* text;
    std::size_t at;
    std::size_t back, fwd;       // GtkEntry's Ctrl+Left / Ctrl+Right from `at`
    std::size_t word_lo, word_hi;  // the word a screen reader reads at `at`
};

TEST(WordScanner, MovesAndWordsAsTheEntryMarksThem) {
    const WordCase cases[] = {
        {"play http://kada.example/v", 0, 0, 4, 0, 5},
        {"play http://kada.example/v", 6, 5, 9, 5, 12},
        {"play http://kada.example/v", 12, 5, 16, 12, 17},
        {"  ab  ", 1, 0, 4, 0, 2},
        {"  ab  ", 5, 2, 6, 2, 6},
        {"x1y2 z", 2, 0, 4, 0, 5},
        {"ひらがなカタカナ", 6, 0, 12, 0, 24},  // a script change ends a word but starts none
        {"", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Utf8Text t;
        t.insert(0, c.text);
        WordScanner w(t);
        EXPECT_EQ(w.backward(c.at, false), c.back) << c.text << " @" << c.at;
        EXPECT_EQ(w.forward(c.at, false), c.fwd) << c.text << " @" << c.at;
        auto [lo, hi] = w.word_at(c.at);
        EXPECT_EQ(lo, c.word_lo) << c.text << " @" << c.at;
        EXPECT_EQ(hi, c.word_hi) << c.text << " @" << c.at;
    }
}

}  // namespace
