// Labels and links: controls that paint their text into windows of their own.
#pragma once

#include <memory>

#include "ui/controls.h"

namespace kada {

std::unique_ptr<Control> create_label(const ControlTemplate& t);
std::unique_ptr<Control> create_hyperlinker(const ControlTemplate& t);

}  // namespace kada
