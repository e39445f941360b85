// Labels: static text painted by the program itself.
#include "ui/painted/painted_controls.h"

#include "ui/painted/painted_control.h"

namespace kada {

namespace {

class Label : public PaintedControl {
public:
    explicit Label(ControlTemplate t) : PaintedControl(std::move(t), PaintedRole::Label) {}

protected:
    // A missing or unparseable colour becomes Rgb{}, whose fields are zero, so it also counts as
    // black and is drawn in the skin's text colour; label text is never centred.
    Look look() const override {
        Rgb colour = tpl_.colour("colour").value_or(Rgb{});
        bool black = colour.r == 0 && colour.g == 0 && colour.b == 0;
        return {tpl_.text("text"), colour, false, black};
    }
};

}  // namespace

std::unique_ptr<Control> create_label(const ControlTemplate& t) { return std::make_unique<Label>(t); }

}  // namespace kada
