// The test as another program holding the clipboard, on a connection of
// its own. A program like xclip says it has answered before its answer
// has reached the X server, so a click sent at that moment can overtake
// the pasted text; this owner waits until the server has taken each
// answer before it counts it, and input sent after that comes behind it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kt {

class ClipboardOwner {
public:
    // Takes CLIPBOARD on the display and serves `text` (as UTF8_STRING,
    // STRING or TEXT; in INCR parts when it is large) until destroyed.
    ClipboardOwner(const std::string& display, std::string text);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Whether someone has been handed the whole text and the server has
    // queued the last of it for them.
    bool wait_served(std::chrono::milliseconds timeout);

private:
    struct Transfer {
        Window requestor;
        Atom property;
        std::size_t sent;
    };
    void run();
    void answer(const XSelectionRequestEvent& r);
    void next_part(Transfer& t);
    void count_served();

    std::string text_;
    Display* dpy_ = nullptr;
    Window win_ = 0;
    Atom clipboard_, targets_, utf8_, text_atom_, incr_, timestamp_;
    Time taken_at_ = CurrentTime;
    std::vector<Transfer> transfers_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    int served_ = 0;
};

}  // namespace kt
