// Sockets handed over by a service manager (systemd socket activation):
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, read the way sd_listen_fds()
// reads them, but stricter. A manager that hands sockets sets LISTEN_PID to
// our process id and LISTEN_FDS to their count; they are descriptors 3, 4,
// ... We never serve on a descriptor we did not check, so anything odd
// about these variables is an error, not a quiet fallback to --listen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kada {

inline constexpr int kListenFdsStart = 3;
// More than any unit of ours hands over; keeps a garbled count from making
// us walk thousands of descriptors.
inline constexpr int kListenFdsMax = 64;

struct ListenFdsEnv {
  std::optional<std::string> listen_pid;
  std::optional<std::string> listen_fds;
  std::optional<std::string> listen_fdnames;
};

struct ListenFds {
  bool activated = false;          // false: no socket handed over, use --listen
  std::vector<int> fds;            // kListenFdsStart, kListenFdsStart + 1, ...
  std::vector<std::string> names;  // one per descriptor; "" when none was given
  std::string error;               // set: refuse to start
};

// Pure: what the variables say, for a process whose id is `self`.
ListenFds parse_listen_fds(const ListenFdsEnv& env, pid_t self);

// Empty when `fd` is a listening TCP socket (IPv4 or IPv6); else why not.
std::string check_listening_socket(int fd);

// "ADDRESS:PORT" (IPv6 in brackets) a listening socket is bound to; empty
// when it cannot be read.
std::string local_host(int fd);

// Reads and unsets the variables (a child of ours must not take them for
// its own), then checks every descriptor named and marks it close-on-exec
// and non-blocking (the accept loop takes connections until none is left).
ListenFds take_listen_fds();

}  // namespace kada
