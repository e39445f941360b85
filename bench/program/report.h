// The table of figures and the notes below it, printed once everything is
// measured.
#pragma once

#include <vector>

#include "figures.h"
#include "options.h"

namespace kb {

void print_report(const Options& o, std::vector<Subject>& subjects, double elapsed);

}  // namespace kb
