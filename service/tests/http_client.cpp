/*
 * Drives the service from tests over real loopback sockets and child processes. ServiceProcess
 * forks the service binary through spawn and reads its port from the first line the service
 * prints. Its destructor sends SIGTERM, then SIGKILL after five seconds. run_service instead waits
 * for a short run and collects stdout and stderr. Requests are built as raw text by get_request
 * and sent by exchange or exchange_in_pieces through connect_loopback; the bytes read until the
 * server closes are split by parse_response. fresh_test_root sets XDG variables in this process,
 * and spawn copies environ, so every child started afterwards sees them.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kada::test {

namespace {

// How long a socket waits for a byte before the test gives up on it: a
// guard against a hang, not a measure of speed. Built with the sanitizers,
// the service runs many times slower (see ServiceLimits.AMagnetLinkOf...).
constexpr int kIoTimeoutSeconds = kSanitizedBuild ? 60 : 20;

// Lower-cases ASCII only, without any locale, so "Content-Type" becomes the map key
// "content-type".
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<HttpResponse> parse_response(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  // Both a complete head and an "HTTP/1." status line are required; an empty or cut-off reply
  // gives nullopt.
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return std::nullopt;
  HttpResponse response;
  const std::size_t first_space = raw.find(' ');
  // atoi reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404.
  response.status = std::atoi(raw.c_str() + first_space + 1);
  // Header lines start after the status line and end at head_end; each step skips the two CRLF
  // bytes.
  std::size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    const std::size_t line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value_start = colon + 1;
      while (value_start < line.size() && line[value_start] == ' ') ++value_start;
      // A repeated header name keeps only its last value, and a line without a colon is skipped.
      response.headers[lower(line.substr(0, colon))] = line.substr(value_start);
    }
    line_start = line_end + 2;
  }
  // The body is everything after the empty line, as received: a chunked body keeps its chunk
  // sizes.
  response.body = raw.substr(head_end + 4);
  return response;
}

namespace {

// Reads what is available on `fd` within `deadline`, stopping at the first
// newline. Used for the service's "listening on" line.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c;
  // Each poll waits only for the time left; a timeout, error or end of file returns what was read
  // so far, possibly without any newline.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    // One byte at a time, so nothing after the newline is taken from the pipe.
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Reads until end of file, retrying reads a signal interrupted; end of file comes only once every
// write end of the pipe is closed, the child's and the caller's.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

pid_t spawn(const std::vector<std::string>& args, int out_fd, int err_fd, unsigned long descriptor_limit = 0,
            int handed_socket = -1) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(KADA_SERVICE_EXE));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment is built before fork: the child only fills in its own
  // process id, without allocating.
  std::vector<char*> envp;
  // Inherited LISTEN_ variables are dropped, so the service sees them only when a socket is handed
  // over.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("LISTEN_")) envp.push_back(*e);
  }
  char listen_fds[] = "LISTEN_FDS=1";
  // The 32 bytes leave room after the prefix for the process id digits the child writes in.
  char listen_pid[32] = "LISTEN_PID=";
  if (handed_socket >= 0) {
    envp.push_back(listen_fds);
    envp.push_back(listen_pid);
  }
  envp.push_back(nullptr);
  const pid_t pid = fork();
  // In the child only dup2, setrlimit, fcntl, getpid, execve and _exit run, none of which
  // allocates.
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    if (descriptor_limit) {
      const rlimit limit{descriptor_limit, descriptor_limit};
      // Exit codes 126, 125 and 127 tell a failed limit, a failed socket hand-over and a failed
      // execve apart in the status the parent sees.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (handed_socket >= 0) {
      // A socket already at descriptor 3 only has its close-on-exec flag cleared; any other is
      // copied to 3 by dup2, and the copy has the flag clear.
      if (handed_socket == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(handed_socket, 3) != 3) _exit(125);
      char digits[16];
      int n = 0;
      // Digits come out least significant first, so pid 4021 fills "1204", and the loop below
      // writes them back in reverse.
      for (pid_t self = getpid(); self > 0 && n < 15; self /= 10) digits[n++] = static_cast<char>('0' + self % 10);
      char* at = listen_pid + std::strlen("LISTEN_PID=");
      while (n > 0) *at++ = digits[--n];
      *at = '\0';
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // In the parent this is the child's id, or -1 if fork failed.
  return pid;
}

// Waits up to `seconds` for the child; true with its status if it ended.
bool wait_for(pid_t pid, int seconds, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG gives 0 while the child runs; an error, such as a child already reaped, ends the
    // wait with false. The loop checks every 10 ms.
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int connect_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the test's client sockets out of service processes spawned later.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kIoTimeoutSeconds, 0};
  // The timeouts make a blocked recv or send fail instead of hanging the test when the service
  // stops answering.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpResponse> exchange_in_pieces(std::uint16_t port, const std::vector<std::string_view>& pieces) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  bool sending = true;
  for (std::size_t i = 0; i < pieces.size() && sending; ++i) {
    const std::string_view piece = pieces[i];
    std::size_t sent = 0;
    while (sent < piece.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
      // instead of SIGPIPE in the test process.
      const ssize_t n = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {  // the server may answer before taking everything
        sending = false;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    // The pause comes between pieces only, not after the last one.
    if (i + 1 < pieces.size()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    // Reads until the server closes, an error, or the receive timeout.
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return parse_response(raw);
}

std::optional<HttpResponse> exchange(std::uint16_t port, std::string_view request) {
  return exchange_in_pieces(port, {request});
}

std::string get_request(std::string_view target, std::uint16_t port, std::string_view extra_headers,
                        std::string_view method) {
  std::string request(method);
  request += ' ';
  request += target;
  // Connection: close makes the server end the connection after its answer, which is the end
  // exchange reads up to.
  request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  request += extra_headers;
  // The empty line ends the head; no body is sent.
  request += "\r\n";
  return request;
}

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  std::size_t a = text.find(before);
  if (a == std::string::npos) return {};
  a += before.size();
  std::size_t b = text.find(after, a);
  // between("a=[x]", "[", "]") gives "x".
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

std::string page_kind(const std::string& html) {
  static constexpr std::string_view kMarker = "<body data-kind=\"";
  const std::size_t at = html.find(kMarker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + kMarker.size();
  // Without a closing quote, find gives npos and substr returns the rest of the page.
  return html.substr(start, html.find('"', start) - start);
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& extra_args, unsigned long descriptor_limit,
                               int handed_socket) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // Port 0 lets the system pick a free port, which the service reports on its first line.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(args, pipe_fds[1], -1, descriptor_limit, handed_socket);
  // With the parent's write end closed, read_line sees end of file if the service ends before
  // printing.
  close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];
  if (pid_ < 0) return;
  // The service gets 10 seconds to print its first line.
  first_line_ = read_line(stdout_fd_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  static constexpr std::string_view kPrefix = "listening on http://127.0.0.1:";
  if (first_line_.starts_with(kPrefix)) {
    const int port = std::atoi(first_line_.c_str() + kPrefix.size());
    if (port > 0 && port < 65536) port_ = static_cast<std::uint16_t>(port);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    int status = 0;
    // SIGTERM first gives the service a chance to stop by itself; after 5 seconds SIGKILL and a
    // blocking waitpid reap it.
    kill(pid_, SIGTERM);
    if (!wait_for(pid_, 5, &status)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool ServiceProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid with WNOHANG returns 0 only while the child has not ended.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<int> ServiceProcess::wait_exit(int seconds) {
  int status = 0;
  if (pid_ <= 0 || !wait_for(pid_, seconds, &status)) return std::nullopt;
  // The child is reaped now, so the destructor must not signal or wait for this id again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // close + 2 skips ") ", so the first token read is the state, field 3, and the loop's counter
  // matches the field numbers.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Clock ticks to seconds: 250 ticks at 100 per second gives 2.5.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

RunResult run_service(const std::vector<std::string>& args, int handed_socket) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  // Unlike ServiceProcess, no --listen is added and no descriptor limit is set: args are exactly
  // what the test gives.
  const pid_t pid = spawn(args, out_pipe[1], err_pipe[1], 0, handed_socket);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int status = 0;
  // A run still going after 5 seconds is killed and keeps exit_code -1.
  if (wait_for(pid, 5, &status)) {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Read after the child has ended and both write ends are closed, so read_all reaches end of
  // file.
  result.out = read_all(out_pipe[0]);
  result.err = read_all(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  return result;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string temp_path(const std::string& stem) {
  // The process id keeps the paths of test processes running at the same time apart.
  return testing::TempDir() + "kada-vod-" + stem + "-" + std::to_string(getpid());
}

std::string fresh_test_root(const std::string& stem) {
  const std::filesystem::path root =
      temp_path(stem + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Leftovers from an earlier run with the same name and process id are removed first.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "config");
  // The variables are overwritten in this process and reach every service it spawns afterwards.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  return root.string();
}

}  // namespace kada::test
