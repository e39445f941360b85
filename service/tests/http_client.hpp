// Just enough HTTP over plain sockets for testing the service: requests are
// sent byte for byte as written, so the tests control the exact target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kada::test {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// nullopt when `raw` does not start with a status line and a whole head.
std::optional<HttpResponse> parse_response(const std::string& raw);

// A socket connected to 127.0.0.1:port, blocking, with send and receive
// timeouts of 20 s; -1 on failure.
int connect_loopback(std::uint16_t port);

// Sends `request` to 127.0.0.1:port and reads until the server closes.
// nullopt when nothing that looks like an HTTP response came back.
std::optional<HttpResponse> exchange(std::uint16_t port, std::string_view request);

// The same, sending the request in `pieces` with a short pause after each,
// so that the server sees the connection idle in between.
std::optional<HttpResponse> exchange_in_pieces(std::uint16_t port, const std::vector<std::string_view>& pieces);

// "GET target HTTP/1.1" with Host and "Connection: close"; `extra_headers`
// are complete "Name: value\r\n" lines.
std::string get_request(std::string_view target, std::uint16_t port, std::string_view extra_headers = {},
                        std::string_view method = "GET");

// The text between the first `before` and the next `after` in `text`; ""
// when either is missing.
std::string between(const std::string& text, const std::string& before, const std::string& after);

// The value of data-kind on the page's <body>, or "" if there is none.
std::string page_kind(const std::string& html);

// The lines of a file (the service's log), without their line feeds.
std::vector<std::string> read_lines(const std::string& path);

// A path in the test's temporary folder, apart for each test process.
std::string temp_path(const std::string& stem);

// Files or folders a test makes, removed (with what they hold) when it
// starts and whenever it ends, a failed assertion's early return included.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::vector<std::string> paths) : paths_(std::move(paths)) { remove(); }
  ~RemovedAtEnd() { remove(); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  void remove() {
    std::error_code ignored;
    for (const std::string& p : paths_) std::filesystem::remove_all(p, ignored);
  }
  std::vector<std::string> paths_;
};

// An empty folder temp_path(stem + the running test's name) with config/
// in it, and XDG_CONFIG_HOME and XDG_CACHE_HOME (config/ and cache/) set
// there: the service's settings file and cache stay in the test's folder.
std::string fresh_test_root(const std::string& stem);

// A kada-vod-service child process on a free loopback port.
class ServiceProcess {
 public:
  // Starts the service with --listen 127.0.0.1:0 plus `extra_args` and waits
  // for its "listening on" line. port() is 0 if that did not happen. A
  // non-zero `descriptor_limit` is set as both soft and hard RLIMIT_NOFILE
  // of the service. A `handed_socket` of 0 or more is handed over as a
  // service manager does (see hand_over_socket).
  explicit ServiceProcess(const std::vector<std::string>& extra_args, unsigned long descriptor_limit = 0,
                          int handed_socket = -1);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  // Whether the process is still running (it must survive every request).
  bool running();
  // Waits up to `seconds` for the process to end by itself: its exit
  // status (-1 when killed by a signal), or nullopt if it is still running.
  std::optional<int> wait_exit(int seconds);

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

// CPU time the process has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid);
// Peak resident memory (VmHWM) in KiB; -1 when it cannot be read.
long peak_resident_kib(pid_t pid);
// Whether this build (and so the service it starts) runs under
// AddressSanitizer: GCC says so with __SANITIZE_ADDRESS__, clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif
// Under AddressSanitizer most of the service's resident memory is the
// sanitizer's own (its shadow, and freed blocks held back to catch a late
// use), so a bound on it says nothing there; the plain build checks it.
inline constexpr bool kResidentMemoryIsTheServices = !kSanitizedBuild;

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs the service binary to completion (for argument handling); gives up
// after a few seconds and reports exit_code -1 then.
RunResult run_service(const std::vector<std::string>& args, int handed_socket = -1);

// A handed socket reaches the service as systemd passes one: as descriptor
// 3, with LISTEN_FDS=1 and LISTEN_PID set to the service's own process id.

}  // namespace kada::test
