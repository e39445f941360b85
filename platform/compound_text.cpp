// Encoding a title as X11 COMPOUND_TEXT.
#include "platform/compound_text.h"

#include <glib.h>

namespace kada::platform {

namespace {

// Unknown: after an extended segment, whose end does not promise the
// designations from before it.
enum class Right { Latin1, Gb2312, Utf8, Unknown };

// Views of constant text: nothing to construct when the program starts.
constexpr std::string_view kToLatin1 = "\x1b-A";
constexpr std::string_view kToGb2312 = "\x1b$)A";
constexpr std::string_view kUtf8Begin = "\x1b%G";
constexpr std::string_view kUtf8End = "\x1b%@";

// The character's GB 2312 bytes in EUC-CN form (both with the high bit
// set), or empty when GB 2312 does not hold it.
std::string gb2312(const char* utf8, gsize len) {
    gsize written = 0;
    gchar* out = g_convert(utf8, static_cast<gssize>(len), "EUC-CN", "UTF-8", nullptr, &written, nullptr);
    std::string s;
    if (out && written == 2) s.assign(out, written);
    g_free(out);
    return s;
}

}  // namespace

std::string utf8_to_compound_text(std::string_view utf8) {
    std::string out;
    Right right = Right::Latin1;  // the state every compound text starts in
    auto leave_utf8 = [&] {
        if (right == Right::Utf8) {
            out += kUtf8End;
            right = Right::Unknown;
        }
    };
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            ++p;  // a malformed byte
            continue;
        }
        const char* next = g_utf8_next_char(p);
        if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f)) {
            leave_utf8();
            out += static_cast<char>(c);
        } else if (c >= 0xa0 && c <= 0xff) {
            leave_utf8();
            if (right != Right::Latin1) {
                out += kToLatin1;
                right = Right::Latin1;
            }
            out += static_cast<char>(c);
        } else if (c < 0xa0) {
            // control characters have no place in a title
        } else if (std::string gb = gb2312(p, static_cast<gsize>(next - p)); !gb.empty()) {
            leave_utf8();
            if (right != Right::Gb2312) {
                out += kToGb2312;
                right = Right::Gb2312;
            }
            out += gb;
        } else {
            if (right != Right::Utf8) {
                out += kUtf8Begin;
                right = Right::Utf8;
            }
            out.append(p, static_cast<std::size_t>(next - p));
        }
        p = next;
    }
    leave_utf8();
    return out;
}

}  // namespace kada::platform
