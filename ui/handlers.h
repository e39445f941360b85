// The main window's event handlers, bound by the names its template gives.
#pragma once

#include <functional>

#include "ui/window.h"

namespace kada {

// main_window gives the loaded main window, or null once it is gone.
HandlerTable main_window_handlers(std::function<Window*()> main_window);

// The playback request: whatever stands in the input box right now goes
// behind the play page prefix, and the browser box navigates there.
void request_playback(Window& main_window);

}  // namespace kada
