// The data the program carries inside itself: the skin engine library and
// the 23 skin files, embedded when the program is built.
#pragma once

#include <cstdint>
#include <span>

namespace kada::payloads {

// The built skin engine library, byte for byte.
std::span<const unsigned char> engine_library();

// The skin file of catalogue number 1..23; empty for any other number.
std::span<const unsigned char> skin(std::int32_t number);

}  // namespace kada::payloads
