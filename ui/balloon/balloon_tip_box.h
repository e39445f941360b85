// The balloon tip box (kind Q_tip): a control that takes no place in its
// window and only shows balloons, each a small top-most window of its own
// whose pointer rests on a point of the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtk/gtk.h>

#include "ui/balloon/balloon_geometry.h"
#include "ui/balloon/balloon_style.h"
#include "ui/controls.h"

namespace kada {

class BalloonTipBox : public Control {
public:
    explicit BalloonTipBox(ControlTemplate t);
    ~BalloonTipBox() override;

    // Shows the text in a balloon whose pointer's tip is on the screen point
    // x, y; an empty text shows nothing. A negative icon index, or one the
    // box has no image for, shows no icon. Unless auto_close is given and
    // true, the balloon stays until a click, a key, the wheel or a switch to
    // another program hides it; with it true it also goes after the stored
    // auto-close delay.
    void pop_up(int x, int y, std::string_view text, int icon, std::optional<bool> auto_close);
    void hide();
    bool shown() const { return shown_; }

    const BalloonStyle& style() const { return style_; }
    // The balloon's own window and where it was last placed, for tests.
    GtkWidget* balloon_window() const { return balloon_; }
    const BalloonPlacement& placement() const { return placement_; }

private:
    void observe(GdkEvent* event);
    bool render(int x, int y, std::string_view text);
    void check_activation();

    BalloonStyle style_;
    GtkWidget* balloon_ = nullptr;
    cairo_surface_t* image_ = nullptr;
    PangoContext* text_ = nullptr;
    bool translucent_ = false;
    BalloonPlacement placement_;
    int observer_ = 0;
    guint autoclose_timer_ = 0;
    guint activation_idle_ = 0;
    bool shown_ = false;
};

}  // namespace kada
