// The footer links (kind HyperLinker), made by the window's control factory.
#pragma once

#include <memory>

#include "ui/controls.h"

namespace kada {

std::unique_ptr<Control> create_hyperlinker(const ControlTemplate& t);

}  // namespace kada
