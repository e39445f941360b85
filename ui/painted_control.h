// The base of the control kinds that paint their own text: labels and links.
#pragma once

#include <string>

#include "ui/controls.h"

namespace kada {

// Labels and links paint themselves into a window of their own, so that
// they really cover whatever lies below them in the stacking order.
class PaintedControl : public Control {
public:
    explicit PaintedControl(ControlTemplate t);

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
};

}  // namespace kada
