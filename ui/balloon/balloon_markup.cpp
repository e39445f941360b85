// Parsing the balloon's mark-up into lines and styled spans.
#include "ui/balloon/balloon_markup.h"

#include <cctype>

#include <glib.h>

namespace kada {

namespace {

// Longest tag or entity looked at; a longer one is no tag but text.
constexpr std::size_t kMaxTag = 64;

// Accumulates the laid-out text and its spans. It enforces kBalloonMaxLines and
// kBalloonMaxLineBytes: line_full drops the rest of the current line until the next line break,
// and full drops everything after the line limit.
struct Builder {
    BalloonText out;
    bool bold = false, italic = false, underline = false;
    std::size_t line_bytes = 0;
    std::size_t lines = 1;
    bool line_full = false;
    bool full = false;

    void new_line() {
        if (full) return;
        // A line break on the last allowed line ends the text instead of opening another line.
        if (lines == kBalloonMaxLines) {
            full = true;
            return;
        }
        ++lines;
        line_bytes = 0;
        line_full = false;
        out.text += '\n';
    }

    // One whole character (or a tab), so a line is never cut inside one.
    void put(std::string_view ch) {
        if (full || line_full) return;
        // Once a character does not fit, the whole rest of the line is dropped, even shorter
        // characters. Example: 1022 bytes used and a 3-byte character arrives, so that character
        // and all later ones on the line are dropped.
        if (line_bytes + ch.size() > kBalloonMaxLineBytes) {
            line_full = true;
            return;
        }
        std::size_t start = out.text.size();
        out.text += ch;
        line_bytes += ch.size();
        // Unstyled text gets no span; spans cover only styled bytes.
        if (!bold && !italic && !underline) return;
        if (!out.spans.empty()) {
            MarkupSpan& last = out.spans.back();
            // The span grows only when it ends exactly here with the same style. A '\n' is
            // appended outside any span, so styled text on the next line starts a new span, and
            // spans stay ordered and apart.
            if (last.end == start && last.bold == bold && last.italic == italic && last.underline == underline) {
                last.end = out.text.size();
                return;
            }
        }
        out.spans.push_back({start, out.text.size(), bold, italic, underline});
    }

    void put_codepoint(gunichar c) {
        if (c == '\n') return new_line();
        if (c == '\t') return put("\t");
        // Line feed and tab are handled above; other C0 controls, DEL and C1 controls are dropped.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return;  // CR and other controls
        // Values that are no valid character, such as a surrogate from "&#xD800;", become U+FFFD.
        if (!g_unichar_validate(c)) c = 0xfffd;
        char buf[6];
        int n = g_unichar_to_utf8(c, buf);
        put(std::string_view(buf, static_cast<std::size_t>(n)));
    }
};

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'; }

// A well-formed tag at s[0] == '<': "<name attrs>", "</name>" or "<name/>".
// Gives its length and its lower-case name, or 0 when it is none.
std::size_t read_tag(std::string_view s, std::string* name, bool* closing) {
    // A tag is looked for only within kMaxTag bytes; without a '>' there, the '<' is shown as
    // text.
    std::size_t limit = std::min(s.size(), kMaxTag);
    std::size_t i = 1;
    *closing = i < limit && s[i] == '/';
    if (*closing) ++i;
    std::size_t start = i;
    while (i < limit && is_name_char(s[i])) ++i;
    // The name must start with a letter, so "<1>" and "< b>" are text.
    if (i == start || !std::isalpha(static_cast<unsigned char>(s[start]))) return 0;
    name->clear();
    for (std::size_t k = start; k < i; ++k) *name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
    // Attributes: anything up to '>' but another '<' or a line break.
    if (i < limit && s[i] != '>' && s[i] != '/' && s[i] != ' ' && s[i] != '\t') return 0;
    while (i < limit && s[i] != '>') {
        if (s[i] == '<' || s[i] == '\n' || s[i] == '\r') return 0;
        ++i;
    }
    // Reaching the limit without '>' means no tag. Otherwise the tag's length counts through the
    // '>'.
    return i < limit ? i + 1 : 0;
}

// An entity at s[0] == '&'; gives its length and code point, or 0.
std::size_t read_entity(std::string_view s, gunichar* c) {
    // The ';' must come within the first 12 bytes, and semi < 2 rejects "&;".
    std::size_t semi = s.substr(0, std::min(s.size(), std::size_t{12})).find(';');
    if (semi == std::string_view::npos || semi < 2) return 0;
    std::string_view body = s.substr(1, semi - 1);
    static const std::pair<std::string_view, gunichar> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xa0}};
    for (const auto& [n, v] : named)
        if (body == n) {
            *c = v;
            return semi + 1;
        }
    // body is not empty here, because semi is at least 2.
    if (body[0] != '#') return 0;
    bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    unsigned long v = 0;
    for (char d : digits) {
        int x;
        if (d >= '0' && d <= '9') x = d - '0';
        else if (hex && d >= 'a' && d <= 'f') x = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') x = d - 'A' + 10;
        else return 0;
        v = v * (hex ? 16 : 10) + static_cast<unsigned long>(x);
        // Checking after each digit keeps v from overflowing and rejects values above U+10FFFF.
        // For example, "&#x110000;" is shown as text.
        if (v > 0x10ffff) return 0;
    }
    *c = static_cast<gunichar>(v);
    return semi + 1;
}

}  // namespace

// Tags and entities are tried first; when neither reads, the '<' or '&' falls through and is shown
// as an ordinary character.
BalloonText lay_out_markup(std::string_view m) {
    Builder b;
    std::size_t i = 0;
    while (i < m.size() && !b.full) {
        unsigned char c = static_cast<unsigned char>(m[i]);
        if (c == '<') {
            std::string name;
            bool closing = false;
            if (std::size_t n = read_tag(m.substr(i), &name, &closing)) {
                // A tag other than these, or a closing </br>, is consumed and has no effect; a
                // closing tag resets its style, however many opening tags came before it.
                if (name == "br" && !closing) b.new_line();
                else if (name == "b" || name == "strong") b.bold = !closing;
                else if (name == "i" || name == "em") b.italic = !closing;
                else if (name == "u") b.underline = !closing;
                i += n;
                continue;
            }
        } else if (c == '&') {
            gunichar cp = 0;
            if (std::size_t n = read_entity(m.substr(i), &cp)) {
                b.put_codepoint(cp);
                i += n;
                continue;
            }
        }
        if (c < 0x80) {
            b.put_codepoint(c);
            ++i;
            continue;
        }
        // One UTF-8 character, or one bad byte.
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        const char* p = m.data() + i;
        if (len > 1 && i + len <= m.size() && g_utf8_validate(p, static_cast<gssize>(len), nullptr)) {
            // A valid sequence is copied as it is, so the line limit counts its real byte length.
            b.put(std::string_view(p, len));
            i += len;
        } else {
            b.put_codepoint(0xfffd);
            ++i;
        }
    }
    return std::move(b.out);
}

}  // namespace kada
