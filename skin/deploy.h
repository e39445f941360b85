// The start-up deployment of the skin engine library.
#pragma once

#include <span>

namespace kada::skin {

// Writes the library into the per-user library folder when no entry of its
// name stands there; an entry of any kind is left alone, unread. Always
// gives 0: a failed write is not the program's concern, the first call into
// the engine finds out.
int deploy_engine_library(std::span<const unsigned char> library);

}  // namespace kada::skin
