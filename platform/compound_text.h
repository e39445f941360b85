// X11 COMPOUND_TEXT, the encoding of the window title properties that every
// client can read whatever its locale (WM_NAME, WM_ICON_NAME). Pure: no X.
#pragma once

#include <string>
#include <string_view>

namespace kada::platform {

// Encodes UTF-8 text as COMPOUND_TEXT: ASCII as itself, Latin-1 in the
// right half, Chinese in GB 2312 (right half, "ESC $ ) A"), and anything
// else as an extended UTF-8 segment ("ESC % G" ... "ESC % @"), which Xlib
// decodes too. Control characters other than tab and newline and malformed
// UTF-8 are dropped.
std::string utf8_to_compound_text(std::string_view utf8);

}  // namespace kada::platform
