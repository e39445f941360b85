// The balloon's pop-up command: the box found through its window.
#include "ui/window/balloon_command.h"

#include "ui/balloon/balloon_tip_box.h"
#include "ui/window/window.h"

namespace kada {

bool pop_up_balloon(Window* window, std::uint32_t window_number, std::uint32_t control_number, int x, int y,
                    std::string_view text, int icon, std::optional<bool> auto_close) {
    if (!window || window->number() != window_number) return false;
    auto* box = dynamic_cast<BalloonTipBox*>(window->control_by_number(control_number));
    if (!box) return false;
    box->pop_up(x, y, text, icon, auto_close);
    return true;
}

}  // namespace kada
