// Labels: static text painted by the program itself.
#include "ui/painted_controls.h"

#include "ui/painted_control.h"

namespace kada {

namespace {

class Label : public PaintedControl {
public:
    using PaintedControl::PaintedControl;

protected:
    Look look() const override { return {tpl_.text("text"), tpl_.colour("colour").value_or(Rgb{}), false}; }
};

}  // namespace

std::unique_ptr<Control> create_label(const ControlTemplate& t) { return std::make_unique<Label>(t); }

}  // namespace kada
