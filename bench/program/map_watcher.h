// Watches the X server for a process's first top-level window to become
// viewable (mapped, with its frame), by events rather than by polling the
// window tree, so the time is that of the map itself.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"

namespace kb {

// Returning 0 lets X errors pass, such as reading a window destroyed between its events;
// XSetErrorHandler installs it for every connection in the process.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class MapWatcher {
public:
    // Uses its own connection; SubstructureNotify on the root brings CreateNotify and
    // DestroyNotify for top-level windows, and XSync makes the selection take effect before any
    // subject starts.
    explicit MapWatcher(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) throw std::runtime_error("cannot open " + display);
        XSetErrorHandler(ignore_x_errors);
        root_ = DefaultRootWindow(dpy_);
        pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        XSelectInput(dpy_, root_, SubstructureNotifyMask);
        XSync(dpy_, False);
    }
    ~MapWatcher() { XCloseDisplay(dpy_); }

    // Queued events and candidates of an earlier start are thrown away, so they cannot match this
    // one.
    void reset() {
        drain();
        candidates_.clear();
    }

    struct Seen {
        Window window;
        Clock::time_point at;
    };

    // Each pass drains events, reads a candidate's pid while it is still 0 (the property may come
    // after the window is created), and returns the first one of that pid that is viewable;
    // between passes it waits up to 2 ms on the connection, so the time lags the map by about that
    // much.
    std::optional<Seen> wait_viewable(pid_t pid, std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            drain();
            for (auto& c : candidates_) {
                if (!c.pid) c.pid = window_pid(c.window);
                if (c.pid != pid) continue;
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy_, c.window, &a) && a.map_state == IsViewable)
                    return Seen{c.window, Clock::now()};
            }
            struct pollfd p {ConnectionNumber(dpy_), POLLIN, 0};
            poll(&p, 1, 2);
        }
        return std::nullopt;
    }

private:
    struct Candidate {
        Window window;
        pid_t pid;
    };

    void drain() {
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            // Override-redirect windows such as menus and tooltips are left out; the selection on
            // the window itself brings its later events.
            if (e.type == CreateNotify && e.xcreatewindow.parent == root_ && !e.xcreatewindow.override_redirect) {
                XSelectInput(dpy_, e.xcreatewindow.window, StructureNotifyMask | PropertyChangeMask);
                candidates_.push_back({e.xcreatewindow.window, 0});
            } else if (e.type == DestroyNotify) {
                Window w = e.xdestroywindow.window;
                std::erase_if(candidates_, [w](const Candidate& c) { return c.window == w; });
            }
        }
    }

    pid_t window_pid(Window w) {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        // Format-32 data comes back from Xlib as an array of long, hence the cast; anything but
        // exactly one item leaves pid 0.
        if (XGetWindowProperty(dpy_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
                Success &&
            data && n == 1)
            pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
        if (data) XFree(data);
        return pid;
    }

    Display* dpy_ = nullptr;
    Window root_ = 0;
    Atom pid_atom_ = 0;
    std::vector<Candidate> candidates_;
};

}  // namespace kb
