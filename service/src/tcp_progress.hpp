// Whether a TCP connection is moving: what the kernel counts as acknowledged
// by the peer plus what it received. A client that neither sends nor reads
// leaves the sum unchanged, however much we have queued for it.
#pragma once

#include <cstdint>

namespace kada {

// 0 when the kernel does not say (not a TCP socket, say).
std::uint64_t tcp_bytes_moved(int fd);

}  // namespace kada
