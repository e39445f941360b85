// Asking the window manager for its frame around a window before it is mapped.
#include "platform/x11_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <glib.h>

namespace kada::platform {

namespace {

bool manager_supports(Display* dpy, Atom wanted) {
    Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                           &after, &data) != Success || !data)
        return false;
    bool found = false;
    if (format == 32) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
    }
    XFree(data);
    return found;
}

// The size hints in the one form the window ever shows: the fields of the
// flags given, every other field 0, a fixed size's base the size itself,
// and no program-given position. GDK
// fills in only the fields of the hints it sets and sends the rest as they
// were on its stack, and GTK adds PPosition (at 0,0) once the program has
// moved a mapped window; the user-given position (USPosition), there from
// the start, is the one the manager goes by. The obsolete place and size
// fields stay 0: managers read the window's own.
XSizeHints fixed_form(XSizeHints h) {
    XSizeHints out{};
    out.flags = h.flags & ~PPosition;
    if (out.flags & PMinSize) out.min_width = h.min_width, out.min_height = h.min_height;
    if (out.flags & PMaxSize) out.max_width = h.max_width, out.max_height = h.max_height;
    if (out.flags & PResizeInc) out.width_inc = h.width_inc, out.height_inc = h.height_inc;
    if (out.flags & PAspect) out.min_aspect = h.min_aspect, out.max_aspect = h.max_aspect;
    if (out.flags & PBaseSize) out.base_width = h.base_width, out.base_height = h.base_height;
    // A window of one size has one base size too: GTK writes 0 x 0 and our
    // own fixing of the size writes the size, and the hints must not differ
    // by who wrote them last. Managers read the base only where no minimum
    // is given, so the choice changes nothing else.
    if ((out.flags & (PBaseSize | PMinSize | PMaxSize)) == (PBaseSize | PMinSize | PMaxSize) &&
        out.min_width == out.max_width && out.min_height == out.max_height)
        out.base_width = out.min_width, out.base_height = out.min_height;
    if (out.flags & PWinGravity) out.win_gravity = h.win_gravity;
    return out;
}

bool same_hints(const XSizeHints& a, const XSizeHints& b) {
    return a.flags == b.flags && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
           a.min_width == b.min_width && a.min_height == b.min_height && a.max_width == b.max_width &&
           a.max_height == b.max_height && a.width_inc == b.width_inc && a.height_inc == b.height_inc &&
           a.min_aspect.x == b.min_aspect.x && a.min_aspect.y == b.min_aspect.y && a.max_aspect.x == b.max_aspect.x &&
           a.max_aspect.y == b.max_aspect.y && a.base_width == b.base_width && a.base_height == b.base_height &&
           a.win_gravity == b.win_gravity;
}

}  // namespace

std::optional<FrameExtents> frame_extents(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
    Display* dpy = GDK_WINDOW_XDISPLAY(window);
    Atom prop = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    int rc = XGetWindowProperty(dpy, GDK_WINDOW_XID(window), prop, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                                &after, &data);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    if (rc != Success || !data) return std::nullopt;
    std::optional<FrameExtents> out;
    if (format == 32 && count == 4) {
        auto* v = reinterpret_cast<long*>(data);
        out = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                           static_cast<int>(v[3])};
    }
    XFree(data);
    return out;
}

std::optional<FrameExtents> request_frame_extents(GdkWindow* window, int timeout_ms) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
    Display* dpy = GDK_WINDOW_XDISPLAY(window);
    Atom request = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
    if (!manager_supports(dpy, request)) return std::nullopt;

    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(window);
    ev.xclient.message_type = request;
    ev.xclient.format = 32;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy);

    // The manager answers by setting the property; poll it rather than take
    // events out from under GDK's own queue.
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (true) {
        XSync(dpy, False);
        if (auto ext = frame_extents(window)) return ext;
        if (g_get_monotonic_time() >= deadline) return std::nullopt;
        g_usleep(500);
    }
}

std::optional<Point> outer_origin(GdkWindow* window) {
    if (!window) return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(window, &r);
    return Point{r.x, r.y};
}

std::optional<Size> device_size(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
    ::Window root;
    int x, y;
    unsigned int w = 0, h = 0, border, depth;
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    Status ok = XGetGeometry(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &root, &x, &y, &w, &h, &border,
                             &depth);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    if (!ok) return std::nullopt;
    return Size{static_cast<int>(w), static_cast<int>(h)};
}

void set_fixed_device_size(GdkWindow* window, Size size) {
    if (!window || !GDK_IS_X11_WINDOW(window) || size.width < 1 || size.height < 1) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(window);
    ::Window xid = GDK_WINDOW_XID(window);
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy, xid, &hints, &supplied)) hints = XSizeHints{};
    hints.flags |= PMinSize | PMaxSize;
    hints.min_width = hints.max_width = size.width;
    hints.min_height = hints.max_height = size.height;
    if (hints.flags & PBaseSize) {
        hints.base_width = size.width;
        hints.base_height = size.height;
    }
    hints = fixed_form(hints);
    XSetWMNormalHints(dpy, xid, &hints);
    XResizeWindow(dpy, xid, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    XFlush(dpy);
}

void drop_maximum_size(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(window);
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints, &supplied)) return;
    hints.flags &= ~PMaxSize;
    hints = fixed_form(hints);
    XSetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints);
    XFlush(dpy);
}

void keep_size_hints_form(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(window);
    XSizeHints hints{};
    long supplied = 0;
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    if (XGetWMNormalHints(dpy, GDK_WINDOW_XID(window), &hints, &supplied)) {
        XSizeHints fixed = fixed_form(hints);
        if (!same_hints(fixed, hints)) XSetWMNormalHints(dpy, GDK_WINDOW_XID(window), &fixed);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
}

}  // namespace kada::platform
