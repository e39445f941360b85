// The main window's event handlers, bound by the names its template gives.
#pragma once

#include <functional>

#include "skin/skin_loader.h"
#include "ui/window/window.h"

namespace kada {

// What the handlers reach beyond their window.
struct MainWindowServices {
    // The loaded main window, or null once it is gone.
    std::function<Window*()> main_window;
    // The skin loader the window is skinned with when it has been created;
    // null leaves the window in the theme's look.
    const skin::SkinLoader* skins = nullptr;
};

HandlerTable main_window_handlers(MainWindowServices services);

// The playback request: whatever stands in the input box right now goes
// behind the play page prefix, and the browser box navigates there.
void request_playback(Window& main_window);

}  // namespace kada
