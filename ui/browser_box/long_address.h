// Addresses too long for the browser engine. WebKit takes an address of
// 2 MiB and sends it; one of tens of megabytes it never loads: it copies
// it from process to process (hundreds of megabytes, seconds of CPU) and
// at best reports an internal error. The box shows a page of its own
// instead, and the engine never sees the address.
#pragma once

#include <cstddef>
#include <string>

namespace kada {

// The longest address the box hands to the engine, in bytes.
inline constexpr std::size_t kLongestAddress = 2u << 20;

// The page itself: Chinese, made here, with no script and nothing to load.
std::string long_address_page(std::size_t length);

}  // namespace kada
