// Labels: controls that paint their text into a window of their own (the
// footer links, on the same base, are in ui/links/).
#pragma once

#include <memory>

#include "ui/controls.h"

namespace kada {

std::unique_ptr<Control> create_label(const ControlTemplate& t);

}  // namespace kada
