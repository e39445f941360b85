// Whether a TCP connection is moving, from the kernel's counters.
#include "tcp_progress.hpp"

// <linux/tcp.h> rather than <netinet/tcp.h>: only the kernel's copy of
// struct tcp_info has the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kada {

std::uint64_t tcp_bytes_moved(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

}  // namespace kada
