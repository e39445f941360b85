// The base of the control kinds that paint their own text: labels and links.
#pragma once

#include <string>

#include "ui/controls.h"
#include "ui/painted/painted_accessible.h"

namespace kada {

// Labels and links paint themselves into a window of their own, so that
// they really cover whatever lies below them in the stacking order.
class PaintedControl : public Control, public PaintedAccess {
public:
    PaintedControl(ControlTemplate t, PaintedRole role);
    ~PaintedControl() override;

    // Screen readers hear the text that is shown.
    std::string access_name() const override { return look().text; }

protected:
    struct Look {
        std::string text;
        Rgb colour;
        bool centred = false;
        // Drawn in the skin's text colour instead: a label left in the
        // template's default black would vanish on a dark skin.
        bool skin_text_colour = false;
    };
    virtual Look look() const = 0;

    void paint(GtkWidget* w, cairo_t* cr);

private:
    // The drawing area while it exists: the window may destroy it before or
    // after the control goes.
    GtkWidget* area_ = nullptr;
};

}  // namespace kada
