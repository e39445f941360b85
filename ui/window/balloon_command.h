// The balloon's pop-up command as the window's handlers give it: a balloon
// tip box named by the number of its window and its own. The window finds
// the box; the box knows nothing of windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kada {

class Window;

// The pop-up command: finds the box by the number of its window and its own
// number and shows the balloon. False when there is no such box.
bool pop_up_balloon(Window* window, std::uint32_t window_number, std::uint32_t control_number, int x, int y,
                    std::string_view text, int icon, std::optional<bool> auto_close = std::nullopt);

}  // namespace kada
