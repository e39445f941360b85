// The window's title in the older ICCCM properties. GDK writes WM_NAME
// only when the locale's character set holds the title, so under LANG=C a
// Chinese title leaves managers and tools that read WM_NAME without one.
#pragma once

#include <string>

#include <gdk/gdk.h>

namespace kada::platform {

// Sets WM_NAME and WM_ICON_NAME as COMPOUND_TEXT, whatever the locale.
void set_legacy_title(GdkWindow* window, const std::string& utf8_title);

}  // namespace kada::platform
