/*
 * Takes CLIPBOARD on its own X connection and serves one text from a background thread until it is
 * destroyed. The constructor gets a server timestamp, takes ownership with it and then starts the
 * thread. From that point run alone uses the connection until the destructor has joined the
 * thread. run hands each SelectionRequest to answer, and large texts go out through INCR transfers
 * held in transfers_, which advance in next_part each time the requestor deletes the property.
 * count_served syncs with the server, then raises served_ under m_ and wakes wait_served; the
 * destructor ends run through the stop pipe before it closes the display.
 */
#include "harness/clipboard_owner.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kt {

namespace {
// Well under any server's largest request; larger texts go in INCR parts.
constexpr std::size_t kPart = 256 * 1024;
}  // namespace

ClipboardOwner::ClipboardOwner(const std::string& display, std::string text) : text_(std::move(text)) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display + " for the clipboard");
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    text_atom_ = XInternAtom(dpy_, "TEXT", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    timestamp_ = XInternAtom(dpy_, "TIMESTAMP", False);
    // An unmapped 1x1 window that serves only as the selection owner and as a source of
    // PropertyNotify events.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    // A real time for the ownership, as a program taking it on a key press
    // would have: the server's, from a property change of our own.
    XChangeProperty(dpy_, win_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("kt clipboard"), 12);
    XEvent ev;
    // Blocks until the PropertyNotify for our own change arrives; its time field is the server's
    // clock.
    XWindowEvent(dpy_, win_, PropertyChangeMask, &ev);
    taken_at_ = ev.xproperty.time;
    XSetSelectionOwner(dpy_, clipboard_, win_, taken_at_);
    if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
        XCloseDisplay(dpy_);
        throw std::runtime_error("the test could not take the clipboard");
    }
    // The ownership reaches the server before the constructor returns, so a paste key sent
    // afterwards finds this owner.
    XSync(dpy_, False);
    if (pipe(stop_) != 0) throw std::runtime_error("pipe");
    // Started last: until this point the constructor is the only user of dpy_.
    thread_ = std::thread([this] { run(); });
}

ClipboardOwner::~ClipboardOwner() {
    // One byte makes the stop pipe readable, which ends run's poll; the write's result is not
    // used.
    if (write(stop_[1], "x", 1) != 1) {}
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
}

bool ClipboardOwner::wait_served(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // True once any requestor has been served in full, including one served before this call.
    return cv_.wait_for(lock, timeout, [&] { return served_ > 0; });
}

void ClipboardOwner::count_served() {
    // Once the server has answered this, it has queued everything sent
    // before it for the requestor.
    XSync(dpy_, False);
    std::lock_guard lock(m_);
    ++served_;
    cv_.notify_all();
}

void ClipboardOwner::run() {
    for (;;) {
        // Xlib may already hold events read from the socket that poll cannot see, so the queue is
        // drained before each poll.
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == SelectionRequest) {
                answer(ev.xselectionrequest);
            } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
                // The requestor has read one part: the next one, or the
                // empty part that ends the transfer.
                auto t = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
                    return t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom;
                });
                if (t != transfers_.end()) {
                    next_part(*t);
                    // next_part sets sent past the text's size once the empty part has gone; only
                    // then is the transfer dropped.
                    if (t->sent > text_.size()) transfers_.erase(t);
                }
            }
        }
        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // A failed poll, such as one broken by a signal, just goes round again.
        if (poll(fds, 2, -1) < 0) continue;
        // A readable stop pipe ends the thread at once, even with events still queued.
        if (fds[1].revents) return;
    }
}

void ClipboardOwner::answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // Clients older than ICCCM 2 name no property: the target stands for it.
    Atom property = r.property == None ? r.target : r.property;
    reply.property = property;
    bool text = r.target == utf8_ || r.target == XA_STRING || r.target == text_atom_;
    // Requests for another selection, or stamped earlier than the ownership, are refused;
    // CurrentTime is accepted.
    if (r.selection != clipboard_ || (r.time != CurrentTime && r.time < taken_at_)) {
        reply.property = None;
    } else if (r.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, XA_STRING, text_atom_};
        XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
    } else if (r.target == timestamp_) {
        long t = static_cast<long>(taken_at_);
        XChangeProperty(dpy_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
    } else if (text && text_.size() <= kPart) {
        XChangeProperty(dpy_, r.requestor, property, r.target == XA_STRING ? XA_STRING : utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
    } else if (text) {
        // The requestor deletes the property to ask for each part.
        XSelectInput(dpy_, r.requestor, PropertyChangeMask);
        long size = static_cast<long>(text_.size());
        XChangeProperty(dpy_, r.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers_.push_back({r.requestor, property, 0});
    } else {
        reply.property = None;
    }
    XEvent ev{};
    ev.xselection = reply;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &ev);
    // Only a text sent whole counts here. An INCR transfer counts in next_part once its empty part
    // has gone, and TARGETS, TIMESTAMP and refusals never count.
    if (reply.property != None && text && text_.size() <= kPart) count_served();
    else XFlush(dpy_);
}

void ClipboardOwner::next_part(Transfer& t) {
    // Zero once everything has been sent, which writes the empty part that ends the transfer.
    std::size_t n = t.sent < text_.size() ? std::min(kPart, text_.size() - t.sent) : 0;
    XChangeProperty(dpy_, t.requestor, t.property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text_.data() + t.sent), static_cast<int>(n));
    if (n == 0) {
        // The empty part has gone: the whole text is the requestor's.
        t.sent = text_.size() + 1;
        // The requestor's window is no longer watched once its transfer is over.
        XSelectInput(dpy_, t.requestor, NoEventMask);
        count_served();
    } else {
        t.sent += n;
        XFlush(dpy_);
    }
}

}  // namespace kt
