// The balloon's mark-up, turned into plain lines and the spans its few tags
// style. Independent of any toolkit.
//
// Text stands as it is, except: a line feed starts a new line, a tab stays a
// tab (it advances to the next tab position when drawn), a carriage return
// and the other control characters are dropped, and bytes that are no UTF-8
// become U+FFFD. Tags: <br> (also <br/>) starts a new line; <b>, <i>, <u>
// and their closing tags switch bold, italic and underline; any other
// well-formed tag, such as the <body> the text is wrapped in, is ignored. A
// '<' that opens no well-formed tag is shown as it is. Entities: &lt; &gt;
// &amp; &quot; &apos; &nbsp; and &#N; / &#xN;; anything else after '&' is
// shown as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kada {

struct MarkupSpan {
    std::size_t start = 0, end = 0;  // bytes of BalloonText::text
    bool bold = false, italic = false, underline = false;
    bool operator==(const MarkupSpan&) const = default;
};

struct BalloonText {
    std::string text;  // valid UTF-8; lines separated by '\n'
    std::vector<MarkupSpan> spans;  // styled stretches, in order, not overlapping
};

// A balloon cannot show more than a screen holds, so the lay-out keeps at
// most this many lines of at most this many bytes each; the rest is cut.
inline constexpr std::size_t kBalloonMaxLines = 64;
inline constexpr std::size_t kBalloonMaxLineBytes = 1024;

BalloonText lay_out_markup(std::string_view markup);

}  // namespace kada
