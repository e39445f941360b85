// The report of --full-screen-soak: full screen entered and left, nothing
// else measured.
#pragma once

#include "figures.h"

namespace kb {

void print_full_screen_soak(const Subject& ours, double seconds);

}  // namespace kb
