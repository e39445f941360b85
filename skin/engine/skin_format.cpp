// Reading, checking and compiling skin files, and the style sheet a skin
// gives GTK.
#include "skin/engine/skin_format.h"

#include "skin/engine/sheet_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kada::skin {

namespace {

// Wraps a code and reason into a failed Outcome; Outcome converts to true only for Result::Ok, so
// callers test it with `!o`.
Outcome fail(Result code, std::string why) { return Outcome{code, std::move(why)}; }

std::uint32_t le32(const std::uint8_t* p) {
    // Little-endian read of four bytes: 01 00 00 00 gives 1, 00 01 00 00 gives 256. The caller
    // must make sure four bytes remain.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // Appends v low byte first, the inverse of le32, so put32 of 1 adds 01 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// A tag or name from the file, shown safely in a message.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Only printable ASCII passes through. The backslash is escaped too, so a literal "\x09"
        // in the input cannot be confused with an escaped tab.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            char buf[8];
            // Each other byte becomes four characters, e.g. a tab becomes \x09. The buffer of 8
            // holds them plus the terminator.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

bool entry_name_ok(std::string_view n) {
    // Entry names are 1 to 32 bytes of lower-case ASCII letters and underscores. Callers may
    // therefore print a passing name without shown().
    return !n.empty() && n.size() <= kMaxEntryNameSize &&
           std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::optional<std::size_t> colour_index(std::string_view n) {
    // Linear search; the position in kColourNames is the Colour enum value used to index
    // Skin::colours.
    for (std::size_t i = 0; i < kColourCount; ++i)
        if (kColourNames[i] == n) return i;
    return std::nullopt;
}

std::optional<std::size_t> metric_index(std::string_view n) {
    // Same as colour_index, over kMetrics, giving a Metric index.
    for (std::size_t i = 0; i < kMetricCount; ++i)
        if (kMetrics[i].name == n) return i;
    return std::nullopt;
}

// Decodes one UTF-8 sequence at s[i]; gives the code point and advances i,
// or gives -1 for anything that is not strict UTF-8 (overlong forms,
// surrogates, past U+10FFFF, cut short).
long next_code_point(std::string_view s, std::size_t& i) {
    // Precondition: i < s.size(); callers loop only while bytes remain.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int extra;
    long cp, min;
    // Starting at 0xC2 rejects the lead bytes C0 and C1, which can only begin overlong two-byte
    // forms. Lone continuation bytes 80..BF fall to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    // Needs the lead byte plus `extra` more. With 3 bytes left and extra = 3, 3 <= 3 rejects the
    // cut-short sequence.
    if (s.size() - i <= std::size_t(extra)) return -1;
    for (int k = 1; k <= extra; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (d & 0x3F);
    }
    // The minimum catches overlong three- and four-byte forms: E0 80 80 decodes to 0, below 0x800,
    // and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    // i moves only on success, so on -1 the caller's index still points at the bad byte.
    i += extra + 1;
    return cp;
}

Outcome check_name(std::string_view name) {
    // Size is checked in bytes before any decoding; the message's 64 matches kMaxNameSize.
    if (name.empty() || name.size() > kMaxNameSize)
        return fail(Result::OutOfRange, "the name must be 1 to 64 bytes, not " + std::to_string(name.size()));
    // UTF-8 is checked before clean_text so that the message names the real fault. clean_text
    // alone would also reject bad UTF-8, but under the control-character message.
    if (!valid_utf8(name)) return fail(Result::BadText, "the name is not valid UTF-8");
    if (!clean_text(name, false)) return fail(Result::BadText, "the name holds control characters");
    return {};
}

Outcome check_css(std::string_view css) {
    // The order matters. sheet_rule_broken assumes valid UTF-8, so size, encoding, control
    // characters and the outside words are all settled before it runs.
    if (css.size() > kMaxCssSize)
        return fail(Result::TooLarge, "the style sheet is larger than 256 KiB (" + std::to_string(css.size()) + " bytes)");
    if (!valid_utf8(css)) return fail(Result::BadText, "the style sheet is not valid UTF-8");
    if (!clean_text(css, true)) return fail(Result::BadText, "the style sheet holds control characters");
    if (css_reaches_outside(css))
        return fail(Result::BadStyleSheet,
                    "the style sheet may not use url(, @import, -gtk-icontheme(, image( or key bindings");
    // An empty reason means the sheet kept the rules; any text is passed on verbatim as the
    // failure reason.
    if (std::string why = sheet_rule_broken(css); !why.empty()) return fail(Result::BadStyleSheet, why);
    return {};
}

Outcome check_metric(std::size_t m, long long v) {
    const auto& r = kMetrics[m];
    // Both bounds are inclusive: border_width 4 passes, 5 fails.
    if (v < r.min || v > r.max)
        return fail(Result::OutOfRange, "metric " + std::string(r.name) + " is " + std::to_string(v) + ", not within " +
                                            std::to_string(r.min) + ".." + std::to_string(r.max));
    return {};
}

Outcome parse_colours(std::span<const std::uint8_t> b, Skin& s) {
    // Marks which colours were seen, to catch repeats here and missing ones after the loop.
    std::array<bool, kColourCount> have{};
    std::size_t i = 0, count = 0;
    while (i < b.size()) {
        // The count rises before each entry is read, so the 65th entry fails even if it would be
        // malformed.
        if (++count > kMaxEntries) return fail(Result::OutOfRange, "more than 64 colours");
        // Each entry is one length byte, that many name bytes, then three bytes r, g, b.
        std::size_t len = b[i++];
        if (len == 0 || len > kMaxEntryNameSize)
            return fail(Result::OutOfRange, "a colour name of " + std::to_string(len) + " bytes");
        // i <= b.size() holds here, so the subtraction cannot wrap. The name and its three colour
        // bytes must all fit.
        if (b.size() - i < len + 3) return fail(Result::Truncated, "the colours are cut short");
        std::string_view name(reinterpret_cast<const char*>(b.data() + i), len);
        i += len;
        if (!entry_name_ok(name)) return fail(Result::OutOfRange, "a bad colour name \"" + shown(name) + "\"");
        auto c = colour_index(name);
        if (!c) return fail(Result::OutOfRange, "an unknown colour \"" + shown(name) + "\"");
        // Printing name unescaped is fine: it already passed entry_name_ok.
        if (have[*c]) return fail(Result::MissingOrRepeated, "colour " + std::string(name) + " is given twice");
        have[*c] = true;
        s.colours[*c] = Rgb{b[i], b[i + 1], b[i + 2]};
        i += 3;
    }
    // Every colour must appear exactly once; unlike metrics, colours have no fallback.
    for (std::size_t c = 0; c < kColourCount; ++c)
        if (!have[c]) return fail(Result::MissingOrRepeated, "colour " + std::string(kColourNames[c]) + " is missing");
    return {};
}

Outcome parse_metrics(std::span<const std::uint8_t> b, Skin& s) {
    std::array<bool, kMetricCount> have{};
    std::size_t i = 0, count = 0;
    while (i < b.size()) {
        if (++count > kMaxEntries) return fail(Result::OutOfRange, "more than 64 metrics");
        std::size_t len = b[i++];
        if (len == 0 || len > kMaxEntryNameSize)
            return fail(Result::OutOfRange, "a metric name of " + std::to_string(len) + " bytes");
        // A metric entry is a length byte, the name, then a 4-byte little-endian signed value.
        if (b.size() - i < len + 4) return fail(Result::Truncated, "the metrics are cut short");
        std::string_view name(reinterpret_cast<const char*>(b.data() + i), len);
        i += len;
        if (!entry_name_ok(name)) return fail(Result::OutOfRange, "a bad metric name \"" + shown(name) + "\"");
        auto m = metric_index(name);
        if (!m) return fail(Result::OutOfRange, "an unknown metric \"" + shown(name) + "\"");
        if (have[*m]) return fail(Result::MissingOrRepeated, "metric " + std::string(name) + " is given twice");
        have[*m] = true;
        // Values at or above 2^31 wrap to negative int32, which check_metric's minimum of 0 then
        // rejects.
        auto v = static_cast<std::int32_t>(le32(b.data() + i));
        i += 4;
        if (auto o = check_metric(*m, v); !o) return o;
        s.metrics[*m] = v;
    }
    // Metrics left out keep the fallbacks parse_skin set before calling this.
    return {};
}

// Tags are exactly four bytes, hence the trailing space in "CSS ". The order must match enum Tag,
// since the index found in kTags is switched on as a Tag.
constexpr std::array<std::string_view, 4> kTags = {"NAME", "COLR", "METR", "CSS "};
enum Tag { TagName, TagColours, TagMetrics, TagCss };

// The forbidden words, in the folded form css_reaches_outside compares.
constexpr std::string_view kOutside[] = {"url(", "@import", "-gtk-icontheme(", "image(", "@binding-set",
                                         "-gtk-key-bindings"};

bool css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Assumes hex_digit(c) already held; fold makes 'A' and 'a' both give 10.
unsigned hex_value(char c) { return c <= '9' ? unsigned(c - '0') : unsigned(fold(c) - 'a' + 10); }

// Plain substring search over the folded text, so a word is caught anywhere, including inside
// strings or longer names.
bool holds_forbidden(const std::string& folded) {
    for (auto w : kOutside)
        if (folded.find(w) != std::string::npos) return true;
    return false;
}

std::string trim(std::string_view s) {
    // Trims only spaces and tabs; a '\r' is removed by the caller beforehand.
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return std::string(s.substr(a, b - a));
}

std::string hex(Rgb c) {
    char buf[8];
    // Lower-case #rrggbb: Rgb{255, 0, 16} gives "#ff0010". Seven characters plus the terminator
    // fit the 8-byte buffer.
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    // next_code_point advances i on success; on failure the function returns before i would be
    // reused.
    for (std::size_t i = 0; i < s.size();)
        if (next_code_point(s, i) < 0) return false;
    return true;
}

bool clean_text(std::string_view s, bool allow_layout) {
    for (std::size_t i = 0; i < s.size();) {
        long cp = next_code_point(s, i);
        if (cp < 0) return false;
        // Tab, LF and CR count as layout. They are allowed only when allow_layout is set, i.e. for
        // style sheets and not names.
        bool layout = cp == '\t' || cp == '\n' || cp == '\r';
        // Rejects C0 controls, DEL and the C1 range 0x80..0x9F. For example U+0085 fails even
        // though it is valid UTF-8.
        if ((cp < 0x20 && !(allow_layout && layout)) || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

bool css_reaches_outside(std::string_view css) {
    // Two readings, each folded to lower case with white space left out:
    // the raw text, and the text with escapes decoded and comment marks
    // dropped (their content kept), so that neither a comment nor an
    // escape can hide a word, and a word split by a comment is seen whole.
    std::string raw, decoded;
    raw.reserve(css.size());
    decoded.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        char c = css[i];
        if (!css_space(c)) raw += fold(c);
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            ++i;
            continue;
        }
        if (c == '*' && i + 1 < css.size() && css[i + 1] == '/') {
            ++i;
            continue;
        }
        // A backslash as the very last character is not an escape; it falls through to the plain
        // append below.
        if (c == '\\' && i + 1 < css.size()) {
            std::size_t j = i + 1, n = 0;
            unsigned long cp = 0;
            // CSS hex escapes take at most six digits, so \00007572 reads as U+0075 followed by
            // the literal 72.
            while (j < css.size() && n < 6 && hex_digit(css[j])) {
                cp = cp * 16 + hex_value(css[j]);
                ++j, ++n;
            }
            if (n > 0) {
                // One white-space character after a hex escape is consumed as its terminator, so
                // "\75 rl(" decodes to url(.
                if (j < css.size() && css_space(css[j])) ++j;
                // Only ASCII results can spell a forbidden word; anything from 0x80 up becomes
                // '?', which no word contains.
                decoded += cp < 0x80 ? fold(char(cp)) : '?';
                // The loop's ++i then lands on j, the first character after the escape.
                i = j - 1;
            } else {
                if (!css_space(css[j])) decoded += fold(css[j]);
                i = j;
            }
            continue;
        }
        if (!css_space(c)) decoded += fold(c);
    }
    // A sheet fails if either reading holds a word.
    return holds_forbidden(raw) || holds_forbidden(decoded);
}

Outcome parse_skin(std::span<const std::uint8_t> file, Skin& out) {
    if (file.size() > kMaxFileSize)
        return fail(Result::TooLarge, "the file is larger than 1 MiB (" + std::to_string(file.size()) + " bytes)");
    // The header is the four magic bytes followed by a 4-byte little-endian format version.
    if (file.size() < 8) return fail(Result::NotASkin, "shorter than the 8-byte header");
    if (std::memcmp(file.data(), ".SHE", 4) != 0) return fail(Result::NotASkin, "no .SHE magic");
    if (std::uint32_t v = le32(file.data() + 4); v != kFormatVersion)
        return fail(Result::BadVersion, "format version " + std::to_string(v) + ", not 1");

    Skin s;
    // Metrics start at their fallbacks, so a file with no METR section, or one that omits some
    // metrics, still gives a full set.
    for (std::size_t m = 0; m < kMetricCount; ++m) s.metrics[m] = kMetrics[m].fallback;
    // Tracks which of the four sections appeared; each may appear at most once, in any order.
    std::array<bool, kTags.size()> seen{};
    std::size_t at = 8;
    while (at < file.size()) {
        // Each section is a 4-byte tag, a 4-byte little-endian length, then that many bytes of
        // body.
        if (file.size() - at < 8)
            return fail(Result::Truncated, "a section header cut short at offset " + std::to_string(at));
        std::string_view tag(reinterpret_cast<const char*>(file.data() + at), 4);
        std::uint32_t len = le32(file.data() + at + 4);
        at += 8;
        // at <= file.size() here, so comparing against the remainder cannot overflow, even for a
        // length near 4 GiB.
        if (len > file.size() - at)
            return fail(Result::Truncated, "section \"" + shown(tag) + "\" of " + std::to_string(len) +
                                               " bytes runs past the end of the file");
        auto body = file.subspan(at, len);
        at += len;
        auto it = std::find(kTags.begin(), kTags.end(), tag);
        if (it == kTags.end()) return fail(Result::OutOfRange, "an unknown section \"" + shown(tag) + "\"");
        auto t = static_cast<std::size_t>(it - kTags.begin());
        // The tag is printed unescaped only because it matched one of kTags.
        if (seen[t]) return fail(Result::MissingOrRepeated, "section \"" + std::string(tag) + "\" is given twice");
        seen[t] = true;
        // Raw view of the body, read as text by the NAME and CSS cases only.
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        Outcome o;
        switch (t) {
        case TagName:
            o = check_name(text);
            // The name is stored only after it passed its checks. Any failure returns before s
            // reaches out.
            if (o) s.name = text;
            break;
        case TagColours: o = parse_colours(body, s); break;
        case TagMetrics: o = parse_metrics(body, s); break;
        case TagCss:
            o = check_css(text);
            if (o) s.css = text;
            break;
        }
        // The first failing section ends the parse; later sections are not read.
        if (!o) return o;
    }
    // NAME and COLR are required. METR and CSS may be absent, giving fallback metrics and an empty
    // sheet.
    if (!seen[TagName]) return fail(Result::MissingOrRepeated, "no NAME section");
    if (!seen[TagColours]) return fail(Result::MissingOrRepeated, "no COLR section");
    // out is written only here, after every check has passed.
    out = std::move(s);
    return {};
}

std::vector<std::uint8_t> encode_skin(const Skin& skin) {
    // Writes every colour and every metric in enum order. parse_skin accepts any order, so this is
    // one valid layout among many.
    std::vector<std::uint8_t> out = {'.', 'S', 'H', 'E'};
    put32(out, kFormatVersion);
    auto section = [&](std::string_view tag, const std::vector<std::uint8_t>& body) {
        out.insert(out.end(), tag.begin(), tag.end());
        put32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
    };
    section("NAME", std::vector<std::uint8_t>(skin.name.begin(), skin.name.end()));
    std::vector<std::uint8_t> b;
    for (std::size_t c = 0; c < kColourCount; ++c) {
        // The one-byte length holds because every known name is well under 256 bytes.
        b.push_back(std::uint8_t(kColourNames[c].size()));
        b.insert(b.end(), kColourNames[c].begin(), kColourNames[c].end());
        b.insert(b.end(), {skin.colours[c].r, skin.colours[c].g, skin.colours[c].b});
    }
    section("COLR", b);
    b.clear();
    for (std::size_t m = 0; m < kMetricCount; ++m) {
        b.push_back(std::uint8_t(kMetrics[m].name.size()));
        b.insert(b.end(), kMetrics[m].name.begin(), kMetrics[m].name.end());
        // Negative metrics would be stored in two's complement and read back by parse_metrics's
        // int32 cast.
        put32(b, static_cast<std::uint32_t>(skin.metrics[m]));
    }
    section("METR", b);
    // An empty sheet gets no section; parse_skin leaves css empty when CSS is absent, so the round
    // trip keeps equality.
    if (!skin.css.empty()) section("CSS ", std::vector<std::uint8_t>(skin.css.begin(), skin.css.end()));
    return out;
}

CompileOutcome compile_source(std::string_view src) {
    CompileOutcome r;
    // Records the failure and its line, and empties bytes so a failed compile never hands out
    // output. It returns a copy of r for the caller to return.
    auto error = [&](std::size_t line, Result code, std::string why) {
        r.outcome = fail(code, std::move(why));
        r.line = line;
        r.bytes.clear();
        return r;
    };
    Skin& s = r.skin;
    for (std::size_t m = 0; m < kMetricCount; ++m) s.metrics[m] = kMetrics[m].fallback;
    // Line numbers start at 1, so 0 in these arrays means "not given yet", and the stored line is
    // quoted in repeat messages.
    std::array<std::size_t, kColourCount> colour_line{};
    std::array<std::size_t, kMetricCount> metric_line{};
    std::size_t name_line = 0, css_line = 0, n = 0;
    bool in_css = false;
    std::size_t pos = 0;
    while (pos < src.size()) {
        std::size_t eol = src.find('\n', pos);
        std::string_view line = src.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        // The last line may lack '\n'. "a\nb" gives lines "a" and "b", and a trailing "\n" adds no
        // empty line.
        pos = eol == std::string_view::npos ? src.size() : eol + 1;
        ++n;
        // Accepts CRLF sources by dropping one trailing '\r'.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string t = trim(line);
        if (in_css) {
            // The block ends at a line that is "end" after trimming. A style sheet therefore
            // cannot hold a line that is only "end".
            if (t == "end") {
                in_css = false;
            } else {
                // Sheet lines keep their original indentation, each followed by '\n', including
                // the last.
                s.css += line;
                s.css += '\n';
            }
            continue;
        }
        // Blank lines and '#' comments are skipped only outside the style sheet; inside it they
        // are kept as sheet text.
        if (t.empty() || t[0] == '#') continue;
        std::size_t sp = t.find_first_of(" \t");
        std::string word = t.substr(0, sp);
        // For "colour face #ffffff": word "colour", rest "face #ffffff", a "face", b "#ffffff".
        // For "name My Skin", rest is the whole "My Skin", spaces kept.
        std::string rest = sp == std::string::npos ? "" : trim(std::string_view(t).substr(sp));
        std::string a = rest.substr(0, rest.find_first_of(" \t"));
        std::string b = a.size() < rest.size() ? trim(std::string_view(rest).substr(a.size())) : "";
        if (word == "name") {
            if (name_line) return error(n, Result::MissingOrRepeated, "the name is given twice");
            if (auto o = check_name(rest); !o) return error(n, o.code, o.why);
            s.name = rest;
            name_line = n;
        } else if (word == "colour") {
            auto c = colour_index(a);
            if (!c) return error(n, Result::OutOfRange, "an unknown colour \"" + shown(a) + "\"");
            if (colour_line[*c])
                return error(n, Result::MissingOrRepeated,
                             "colour " + a + " is given twice (first on line " + std::to_string(colour_line[*c]) + ")");
            // Exactly '#' plus six hex digits; "#fff" and "#ffffff extra" both fail.
            bool ok = b.size() == 7 && b[0] == '#' && std::all_of(b.begin() + 1, b.end(), hex_digit);
            if (!ok) return error(n, Result::OutOfRange, "a colour is written #rrggbb, not \"" + shown(b) + "\"");
            // "#1a2b3c" gives v = 0x1a2b3c, then bytes 0x1a, 0x2b and 0x3c.
            unsigned v = static_cast<unsigned>(std::stoul(b.substr(1), nullptr, 16));
            s.colours[*c] = Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
            colour_line[*c] = n;
        } else if (word == "metric") {
            auto m = metric_index(a);
            if (!m) return error(n, Result::OutOfRange, "an unknown metric \"" + shown(a) + "\"");
            if (metric_line[*m]) return error(n, Result::MissingOrRepeated, "metric " + a + " is given twice");
            long long v = 0;
            // from_chars accepts a leading '-' but not '+'. The end check rejects trailing text,
            // so "3px" fails.
            auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
            if (b.empty() || ec != std::errc() || end != b.data() + b.size())
                return error(n, Result::OutOfRange, "metric " + a + " wants a whole number, not \"" + shown(b) + "\"");
            if (auto o = check_metric(*m, v); !o) return error(n, o.code, o.why);
            s.metrics[*m] = static_cast<std::int32_t>(v);
            metric_line[*m] = n;
        } else if (word == "css") {
            // The statement must be "css" alone; the sheet itself begins on the next line.
            if (!rest.empty()) return error(n, Result::OutOfRange, "the style sheet starts on the line after \"css\"");
            if (css_line) return error(n, Result::MissingOrRepeated, "a second style sheet");
            css_line = n;
            in_css = true;
        } else {
            return error(n, Result::OutOfRange, "an unknown statement \"" + shown(word) + "\"");
        }
    }
    std::size_t last = std::max<std::size_t>(n, 1);
    // An unterminated sheet points at its opening "css" line, not at the end of the file.
    if (in_css) return error(css_line, Result::Truncated, "the style sheet has no \"end\" line");
    if (!name_line) return error(last, Result::MissingOrRepeated, "no name");
    for (std::size_t c = 0; c < kColourCount; ++c)
        if (!colour_line[c]) return error(last, Result::MissingOrRepeated, "colour " + std::string(kColourNames[c]) + " is missing");
    // The whole sheet is checked once, so a forbidden word split across lines is still found. An
    // absent sheet is empty and passes.
    if (auto o = check_css(s.css); !o) {
        // Point at the line that holds the fault when one line alone shows it.
        std::size_t line = css_line, k = css_line + 1;
        std::string_view css = s.css;
        while (!css.empty()) {
            std::size_t e = css.find('\n');
            std::string_view l = css.substr(0, e);
            // A line counts only if checking it alone gives the same reason. A fault that spans
            // lines falls back to the "css" line.
            if (auto lo = check_css(l); !lo && lo.why == o.why) {
                line = k;
                break;
            }
            css.remove_prefix(e == std::string_view::npos ? css.size() : e + 1);
            ++k;
        }
        return error(line, o.code, o.why);
    }
    // When there is no sheet, css_line is 0, so this is 1.
    r.css_first_line = css_line + 1;
    r.bytes = encode_skin(s);
    Skin check;
    if (auto o = parse_skin(r.bytes, check); !o) return error(1, o.code, o.why);
    return r;
}

std::string skin_css(const Skin& s, bool own_css) {
    std::string css;
    // 4096 is a rough allowance for the generated rules; the string grows past it if needed.
    css.reserve(4096 + (own_css ? s.css.size() : 0));
    auto col = [&](Colour c) { return hex(s.colours[c]); };
    for (std::size_t c = 0; c < kColourCount; ++c)
        css += "@define-color skin_" + std::string(kColourNames[c]) + " " + col(Colour(c)) + ";\n";
    // The names themes and programs read colours by (the painted labels read
    // theme_bg_color), old and new.
    const std::pair<const char*, const char*> named[] = {
        {"theme_bg_color", "@skin_face"},
        {"theme_fg_color", "@skin_text"},
        {"theme_base_color", "@skin_field"},
        {"theme_text_color", "@skin_field_text"},
        {"theme_selected_bg_color", "@skin_selection"},
        {"theme_selected_fg_color", "@skin_selection_text"},
        {"theme_unfocused_bg_color", "@skin_face"},
        {"theme_unfocused_fg_color", "@skin_text"},
        {"theme_unfocused_base_color", "@skin_field"},
        {"theme_unfocused_text_color", "@skin_field_text"},
        {"theme_unfocused_selected_bg_color", "@skin_selection"},
        {"theme_unfocused_selected_fg_color", "@skin_selection_text"},
        {"insensitive_bg_color", "@skin_face"},
        {"insensitive_fg_color", "mix(@skin_text, @skin_face, 0.5)"},
        {"insensitive_base_color", "@skin_field"},
        {"borders", "@skin_button_border"},
        {"unfocused_borders", "@skin_button_border"},
        {"bg_color", "@skin_face"},
        {"fg_color", "@skin_text"},
        {"base_color", "@skin_field"},
        {"text_color", "@skin_field_text"},
        {"selected_bg_color", "@skin_selection"},
        {"selected_fg_color", "@skin_selection_text"},
    };
    // Each pair becomes "@define-color theme_bg_color @skin_face;", pointing a theme's name at the
    // skin's colour.
    for (auto [name, value] : named) css += std::string("@define-color ") + name + " " + value + ";\n";

    // Metrics are written in whole pixels, e.g. border_width 1 gives "1px".
    std::string bw = std::to_string(s.metrics[BorderWidth]) + "px";
    std::string br = std::to_string(s.metrics[ButtonRadius]) + "px";
    std::string fr = std::to_string(s.metrics[FieldRadius]) + "px";
    int g = s.metrics[Gradient];
    auto face = [&](const char* colour) {
        std::string v = std::string("background-color: ") + colour + "; background-image: ";
        // Gradient 0 clears any theme background image so the flat colour shows.
        if (g == 0) return v + "none;";
        // Written out by hand: printf's %f follows the program's locale,
        // and a decimal comma would not parse.
        std::string f = std::string(g < 10 ? "0.0" : "0.") + std::to_string(g);
        // The top is the colour lightened toward white by that fraction, fading to the plain
        // colour at the bottom.
        return v + "linear-gradient(to bottom, mix(" + colour + ", #ffffff, " + f + "), " + colour + ");";
    };

    // The generated rules follow the colour definitions, since they refer to @skin_ names.
    css += "window, dialog, messagedialog, .background {\n"
           "  background-color: @skin_face; background-image: none; color: @skin_text;\n}\n"
           "button {\n"
           "  color: @skin_button_text; " + face("@skin_button_face") + "\n"
           "  border: " + bw + " solid @skin_button_border; border-radius: " + br + ";\n"
           "  box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;\n"
           "  outline-color: @skin_focus; outline-style: dashed; outline-width: 1px;\n}\n"
           "button:hover { " + face("@skin_button_hover") + " }\n"
           "button:active, button:checked { background-color: @skin_button_pressed; background-image: none; }\n"
           "button:focus { border-color: @skin_focus; }\n"
           "button:disabled {\n"
           "  color: mix(@skin_button_text, @skin_button_face, 0.5); background-color: @skin_button_face;\n"
           "  background-image: none;\n}\n"
           "button.suggested-action, button.default { " + face("@skin_accent") + " color: @skin_selection_text; }\n"
           "button.suggested-action:hover, button.default:hover { " + face("mix(@skin_accent, #ffffff, 0.15)") + " }\n"
           "button.suggested-action:active, button.default:active {\n"
           "  background-color: mix(@skin_accent, #000000, 0.15); background-image: none;\n}\n"
           "entry, textview text, textview {\n"
           "  color: @skin_field_text; background-color: @skin_field; background-image: none;\n"
           "  caret-color: @skin_caret; -gtk-secondary-caret-color: @skin_caret;\n}\n"
           "entry {\n"
           "  border: " + bw + " solid @skin_field_border; border-radius: " + fr + "; box-shadow: none;\n"
           "  outline-color: @skin_focus;\n}\n"
           "entry:focus { border-color: @skin_focus; box-shadow: inset 0 0 0 1px @skin_focus; }\n"
           "entry:disabled { color: mix(@skin_field_text, @skin_field, 0.5); }\n"
           "label { caret-color: @skin_caret; }\n"
           "selection, entry selection, label selection, textview text selection, row:selected,\n"
           "entry selection:focus, label selection:focus, textview text selection:focus {\n"
           "  background-color: @skin_selection; color: @skin_selection_text;\n}\n"
           "check:checked, radio:checked, check:indeterminate, radio:indeterminate { color: @skin_accent; }\n"
           "menu, .menu, .context-menu { background-color: @skin_field; color: @skin_field_text; }\n"
           "menuitem:hover { background-color: @skin_selection; color: @skin_selection_text; }\n";
    // The skin's sheet comes last so that, at equal specificity, its rules win over the generated
    // ones.
    if (own_css && !s.css.empty()) {
        css += "/* the skin's own style sheet */\n";
        css += s.css;
        // Ends with a newline so that text appended after this sheet starts on its own line.
        if (s.css.back() != '\n') css += '\n';
    }
    return css;
}

const Skin& default_skin() {
    // A function-local static, built once on first call; C++ makes that first initialisation
    // thread-safe.
    static const Skin skin = [] {
        Skin s;
        s.name = "default";
        auto set = [&](Colour c, std::uint32_t v) { s.colours[c] = Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; };
        set(Face, 0xf0f0f0), set(Text, 0x000000), set(ButtonFace, 0xe1e1e1), set(ButtonText, 0x000000);
        set(ButtonHover, 0xe5f1fb), set(ButtonPressed, 0xcce4f7), set(ButtonBorder, 0xadadad);
        set(Focus, 0x0078d7), set(Field, 0xffffff), set(FieldText, 0x000000), set(FieldBorder, 0x7a7a7a);
        set(Selection, 0x0078d7), set(SelectionText, 0xffffff), set(Caret, 0x000000), set(Accent, 0x0078d7);
        // Metrics are the same fallbacks a skin file gets when it omits them.
        for (std::size_t m = 0; m < kMetricCount; ++m) s.metrics[m] = kMetrics[m].fallback;
        return s;
    }();
    return skin;
}

Outcome parse_engine_argument(const char* argument, EngineOptions& out) {
    EngineOptions o;
    // A null argument reads as empty text, which leaves every option at its default.
    std::string_view a = argument ? argument : "";
    while (!a.empty()) {
        std::size_t semi = a.find(';');
        std::string item = trim(a.substr(0, semi));
        // Consumes up to and including the ';'; an empty item (";;" or a trailing ';') is skipped.
        a.remove_prefix(semi == std::string_view::npos ? a.size() : semi + 1);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        if (eq == std::string::npos) return fail(Result::BadArgument, "\"" + shown(item) + "\" is not key=value");
        std::string key = trim(std::string_view(item).substr(0, eq));
        std::string value = trim(std::string_view(item).substr(eq + 1));
        // Only css and log are known keys. A repeated key is allowed and the last value wins, so
        // "css=off; css=on" leaves own_css on.
        bool* flag = key == "css" ? &o.own_css : key == "log" ? &o.log : nullptr;
        if (!flag) return fail(Result::BadArgument, "an unknown key \"" + shown(key) + "\"");
        if (value == "on") {
            *flag = true;
        } else if (value == "off") {
            *flag = false;
        } else {
            // Values are exact and case-sensitive: "On" and "1" are refused.
            return fail(Result::BadArgument, key + " is on or off, not \"" + shown(value) + "\"");
        }
    }
    // out is written only when every item parsed; on failure it keeps its earlier value.
    out = o;
    return {};
}

}  // namespace kada::skin
