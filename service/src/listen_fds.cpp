// Reading the sockets a service manager hands over (LISTEN_PID, LISTEN_FDS,
// LISTEN_FDNAMES).
#include "listen_fds.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text.hpp"

namespace kada {

namespace {

// Marks the result as activated even though it failed, so that the caller refuses to start instead
// of falling back to --listen; fds and names stay empty, so take_listen_fds checks no descriptor.
ListenFds failure(std::string message) {
  ListenFds result;
  result.activated = true;
  result.error = std::move(message);
  return result;
}

// Splits at every colon and keeps empty pieces: "a::b" gives "a", "", "b", "a:" gives "a", "", and
// an empty string gives one empty name. The count is compared with the descriptors afterwards.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> names;
  for (;;) {
    const std::size_t colon = text.find(':');
    names.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return names;
    text.remove_prefix(colon + 1);
  }
}

// An unset variable becomes nullopt, while one set to an empty value keeps "", so the two cases
// stay apart for parse_listen_fds.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Neither LISTEN_PID nor LISTEN_FDS set means no activation, and the empty result has activated
// false. Every other combination has to be complete and consistent; otherwise the result is a
// failure.
ListenFds parse_listen_fds(const ListenFdsEnv& env, pid_t self) {
  if (!env.listen_pid && !env.listen_fds) {
    if (env.listen_fdnames) return failure("LISTEN_FDNAMES is set without LISTEN_FDS and LISTEN_PID");
    return {};
  }
  if (!env.listen_pid) return failure("LISTEN_FDS is set without LISTEN_PID");
  if (!env.listen_fds) return failure("LISTEN_PID is set without LISTEN_FDS");

  const auto pid = parse_u64(*env.listen_pid);
  // Zero is refused because no process has id 0.
  if (!pid || *pid == 0) return failure("LISTEN_PID '" + *env.listen_pid + "' is not a process id");
  // sd_listen_fds() quietly ignores sockets meant for another process. Here
  // that would mean binding the default address ourselves while a manager
  // believes it owns it, so we say so instead.
  if (*pid != static_cast<std::uint64_t>(self)) {
    return failure("LISTEN_PID " + *env.listen_pid + " is not this process (" + std::to_string(self) +
                   "): the sockets were handed to another program");
  }
  const auto count = parse_u64(*env.listen_fds);
  if (!count) return failure("LISTEN_FDS '" + *env.listen_fds + "' is not a number");
  if (*count == 0) return failure("LISTEN_FDS is 0: no socket was handed over");
  // Bounding the count here also keeps the cast to int in the loop below within range.
  if (*count > static_cast<std::uint64_t>(kListenFdsMax)) {
    return failure("LISTEN_FDS " + *env.listen_fds + " is more than " + std::to_string(kListenFdsMax) +
                   " sockets");
  }

  ListenFds result;
  result.activated = true;
  // Descriptors are numbered in order from kListenFdsStart: a count of 3 gives 3, 4 and 5.
  for (int i = 0; i < static_cast<int>(*count); ++i) result.fds.push_back(kListenFdsStart + i);
  if (env.listen_fdnames) {
    result.names = split_names(*env.listen_fdnames);
    // For example, LISTEN_FDS=2 with LISTEN_FDNAMES="http" yields one name for two descriptors,
    // which is a failure.
    if (result.names.size() != result.fds.size()) {
      return failure("LISTEN_FDNAMES names " + std::to_string(result.names.size()) + " sockets but LISTEN_FDS is " +
                     *env.listen_fds);
    }
  } else {
    // One empty name per descriptor, so names[i] exists for every fds[i].
    result.names.assign(result.fds.size(), std::string());
  }
  return result;
}

// The checks run in order, and each one assumes the previous one passed. fstat comes first so that
// a closed descriptor is reported as such rather than as "not a socket".
std::string check_listening_socket(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string("not an open descriptor (") + std::strerror(errno) + ")";
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return "not a stream socket";
  sockaddr_storage address{};
  size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "its address cannot be read";
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return "not an IPv4 or IPv6 socket";
  int listening = 0;
  size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
    return "not listening";
  return {};
}

std::string local_host(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (!inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text)) return {};
    // The port is converted from network byte order. IPv6 addresses get brackets below so that
    // their colons are not read as the port separator, as in "[::1]:8765".
    return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return {};
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

ListenFds take_listen_fds() {
  const ListenFdsEnv env{env_value("LISTEN_PID"), env_value("LISTEN_FDS"), env_value("LISTEN_FDNAMES")};
  // The values are already copied into env, so unsetting them here loses nothing. This happens
  // before parsing, so even a failed start leaves no variables behind for a child.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  ListenFds result = parse_listen_fds(env, getpid());
  // The loop stops at the first error; descriptors after a bad one are left unchecked and
  // unchanged.
  for (std::size_t i = 0; i < result.fds.size() && result.error.empty(); ++i) {
    const int fd = result.fds[i];
    std::string why = check_listening_socket(fd);
    if (!why.empty()) {
      const std::string name = result.names[i].empty() ? "" : " (" + result.names[i] + ")";
      result.error = "handed descriptor " + std::to_string(fd) + name + " is " + why;
    } else {
      // The result of setting close-on-exec is not checked; only the non-blocking step can stop
      // the start.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        result.error = "handed descriptor " + std::to_string(fd) + " cannot be made non-blocking (" +
                       std::strerror(errno) + ")";
    }
  }
  return result;
}

}  // namespace kada
