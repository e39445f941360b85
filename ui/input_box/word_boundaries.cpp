// Word starts and ends in the input box's text, as Pango marks them.
#include "ui/input_box/word_boundaries.h"

#include <string>

namespace kada {

namespace {

constexpr std::size_t npos = std::string::npos;

enum class CharClass { Mark, Letter, Number, Other };

CharClass classify(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_FORMAT:
        return CharClass::Mark;
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
        return CharClass::Letter;
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
        return CharClass::Number;
    default:
        return CharClass::Other;
    }
}

bool japanese(gunichar c) { return c >= 0x2F00 && c <= 0x30FF; }
bool kangxi(gunichar c) { return c >= 0x2F00 && c <= 0x2FDF; }
bool hiragana(gunichar c) { return c >= 0x3040 && c <= 0x309F; }
bool katakana(gunichar c) { return c >= 0x30A0 && c <= 0x30FF; }

bool japanese_word_break(gunichar last, gunichar c) {
    if (!japanese(last) && !japanese(c)) return false;
    return (hiragana(last) && !hiragana(c)) || (katakana(last) && !(katakana(c) || hiragana(c))) ||
           (kangxi(last) && !(hiragana(c) || kangxi(c))) || japanese(last) != japanese(c);
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The nearest point at or before b at which no word is open: the start of
// the text or just after a character that is no part of a word.
std::size_t WordScanner::open_point(std::size_t b) const {
    const std::string& s = t_.str();
    while (b > 0) {
        if (ascii_alnum(s[b - 1])) {
            --b;
            continue;
        }
        std::size_t q = t_.prev(b);
        if (classify(t_.at(q)) == CharClass::Other) return b;
        b = q;
    }
    return 0;
}

// Walks from an open point to `to` (the end counts as a position) and hands
// each position that has a mark to f; stops where f says so and gives that
// position, else npos.
template <class F>
std::size_t WordScanner::walk(std::size_t from, std::size_t to, F&& f) const {
    const std::string& s = t_.str();
    enum { None, Letters, Numbers } kind = None;
    gunichar last = 0;
    std::size_t p = from;
    while (true) {
        // Inside a word, ASCII letters and digits mark nothing unless a
        // Japanese letter came just before.
        if (kind != None && !japanese(last)) {
            std::size_t q = p;
            while (q < to && ascii_alnum(s[q])) ++q;
            if (q > p) {
                last = static_cast<unsigned char>(s[q - 1]);
                p = q;
            }
        }
        bool at_end = p >= s.size();
        gunichar c = at_end ? 0 : t_.at(p);
        CharClass cls = at_end ? CharClass::Other : classify(c);
        WordMarks m;
        if (kind != None) {
            switch (cls) {
            case CharClass::Mark:
                break;
            case CharClass::Letter:
                if (kind == Letters && japanese_word_break(last, c)) m.end = true;
                last = c;
                break;
            case CharClass::Number:
                last = c;
                break;
            case CharClass::Other:
                m.end = true;
                kind = None;
                break;
            }
        } else if (cls == CharClass::Letter || cls == CharClass::Number) {
            kind = cls == CharClass::Letter ? Letters : Numbers;
            last = c;
            m.start = true;
        }
        if ((m.start || m.end) && f(p, m)) return p;
        if (at_end || p >= to) return npos;
        p = t_.next(p);
    }
}

std::size_t WordScanner::backward(std::size_t b, bool allow_whitespace) const {
    if (b == 0) return 0;
    std::size_t e = t_.prev(b);
    while (true) {
        std::size_t r = open_point(e);
        std::size_t best = npos;
        walk(r, e, [&](std::size_t p, WordMarks m) {
            if (p > 0 && (m.start || (allow_whitespace && m.end))) best = p;
            return false;
        });
        if (best != npos) return best;
        if (r == 0) return 0;
        e = t_.prev(r);
    }
}

std::size_t WordScanner::forward(std::size_t b, bool allow_whitespace) const {
    if (b >= t_.size()) return t_.size();
    std::size_t q = t_.next(b);
    std::size_t found = walk(open_point(q), t_.size(), [&](std::size_t p, WordMarks m) {
        return p >= q && (m.end || (allow_whitespace && m.start));
    });
    return found == npos ? t_.size() : found;
}

std::pair<std::size_t, std::size_t> WordScanner::word_at(std::size_t b) const {
    std::size_t n = t_.size();
    b = t_.floor(b);
    if (n == 0) return {0, 0};
    if (b >= n) b = t_.prev(n);
    // A start at b itself counts, so look back from just after it.
    std::size_t lo = backward(t_.next(b), false);
    std::size_t from = open_point(t_.next(b));
    std::size_t hi = walk(from, n, [&](std::size_t p, WordMarks m) { return p > b && m.start; });
    return {lo, hi == npos ? n : hi};
}

}  // namespace kada
