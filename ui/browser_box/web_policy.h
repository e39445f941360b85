// What the browser box lets a page do: where an address a page asks for may
// go, and which responses it may show. Pages come from the play service and
// from wherever its pages link to, so none of them is trusted.
#pragma once

#include <string_view>
#include <vector>

namespace kada {

enum class WebTarget {
    // The box's page or a frame inside it. The engine does not say which;
    // it keeps data: addresses out of the top frame by itself.
    kInView,
    kNewWindow,  // target=_blank, window.open, a middle click
};

enum class WebAction {
    kShowInView,     // load it in the box
    kHandToBrowser,  // open it in the desktop's default browser
    kRefuse,         // nothing loads, nothing starts
};

struct WebRequest {
    std::string_view uri;
    WebTarget target = WebTarget::kInView;
    // A click or key press of the user, as the engine saw it; a script's own
    // request is not one.
    bool user_gesture = false;
};

WebAction decide_web_request(const WebRequest& request);

// Whether a response may be shown in the box: only what the engine can show
// and the server did not mark as an attachment. Everything else would be a
// download, and the box downloads nothing.
// New windows the user's input has paid for: a page's script may call
// window.open any number of times inside one click handler, and the engine
// marks every such call as the user's. One window per press of a button or
// key; the rest of that gesture's requests are refused.
class GestureWindows {
public:
    void user_input() { ++gesture_; }
    // Whether a window may open now; at most once a gesture.
    bool take() {
        if (used_ == gesture_) return false;
        used_ = gesture_;
        return true;
    }

private:
    // The engine can report a gesture before any input reached the box
    // (the view had no focus yet): that first one still gets its window.
    unsigned long gesture_ = 1, used_ = 0;
};

bool response_shown_in_view(bool mime_type_supported, std::string_view content_disposition);

// The entries of the engine's own context menu on a page, as far as the box
// cares.
enum class MenuEntry {
    kDownload,   // download the link, image, video or sound
    kSeparator,
    kOther,
};

// Which entries the box keeps: none that would download, since those would
// silently do nothing, and no separator at either end or next to another
// once they are gone.
std::vector<bool> kept_menu_entries(const std::vector<MenuEntry>& entries);

}  // namespace kada
