// Writing the window's title into the older ICCCM properties.
#include "platform/x11_title.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "platform/compound_text.h"

namespace kada::platform {

void set_legacy_title(GdkWindow* window, const std::string& utf8_title) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(window);
    // The title becomes COMPOUND_TEXT, so it can be stored whatever the locale's character set is.
    std::string ct = utf8_to_compound_text(utf8_title);
    Atom type = XInternAtom(dpy, "COMPOUND_TEXT", False);
    // Both properties get the same bytes as 8-bit data, each replacing whatever the property held
    // before.
    for (Atom prop : {XA_WM_NAME, XA_WM_ICON_NAME})
        XChangeProperty(dpy, GDK_WINDOW_XID(window), prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size()));
}

}  // namespace kada::platform
