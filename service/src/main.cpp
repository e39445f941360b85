// kada-vod-service: the play service the desktop program's web view talks
// to. Start-up: options, the media folder, the log, the listening sockets,
// the main loop. Connections are in connections.cpp, answers in answers.cpp.

#include <arpa/inet.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "activation.hpp"
#include "answers.hpp"
#include "connections.hpp"
#include "listen_fds.hpp"
#include "media_dir.hpp"
#include "options.hpp"
#include "torrent_play.hpp"
#include "service.hpp"
#include "source_registry.hpp"

namespace {

using kada::Service;

constexpr std::size_t kMaxSources = 16;
constexpr gint64 kSourceIdleSeconds = 10 * 60;

// Descriptors kept free for the log, media files and GLib's own, whatever
// the connection count.
constexpr rlim_t kSpareDescriptors = 32;

// The most connections we take at once: the option, but always below the
// descriptor limit, which we first raise as far as we may.
std::size_t connection_cap(unsigned wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                             : std::max<rlim_t>(limit.rlim_cur / 2, 1);
  return static_cast<std::size_t>(std::min<rlim_t>(wanted, room));
}

// A listening socket on the address and port asked for; -1 with `error` set.
int listen_on(const std::string& address, std::uint16_t port, std::uint16_t* bound_port, std::string* error) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) *error = "not an IPv6 address";
    size = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) *error = "not an IPv4 address";
    size = sizeof *in4;
  }
  if (!error->empty()) return -1;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = g_strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // A deep queue: at the connection cap new clients wait there.
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 1024) != 0) {
    *error = g_strerror(errno);
    close(fd);
    return -1;
  }
  size = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  *bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// --- Start-up ------------------------------------------------------------

std::optional<std::filesystem::path> default_media_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return kada::find_media_dir(exe.parent_path());
}

gboolean on_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "kada-vod-service: %s\nTry 'kada-vod-service --help' for the options.\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Long links come and go in buffers of megabytes. A fixed threshold keeps
  // every such buffer in its own mapping, given back when freed; glibc's
  // moving one would soon put them on the heap, where a burst of long
  // requests leaves the process large for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const kada::ParsedOptions parsed = kada::parse_options(args);
  if (!parsed.options) return usage_error(parsed.error);
  Service service;
  service.options = *parsed.options;
  if (service.options.help) {
    std::fputs(kada::usage_text().c_str(), stdout);
    return 0;
  }

  std::error_code fs_error;
  if (!service.options.media_dir.empty()) {
    if (!std::filesystem::is_directory(service.options.media_dir, fs_error))
      return usage_error("--media-dir '" + service.options.media_dir + "' is not a directory");
    service.media_dir = service.options.media_dir;
  } else if (const auto found = default_media_dir()) {
    service.media_dir = *found;
  } else {
    return usage_error("no media folder beside the program or in ../share/kada-vod-service/media; give --media-dir");
  }
  if (!service.options.log_file.empty()) {
    service.log = std::fopen(service.options.log_file.c_str(), "a");
    if (!service.log) {
      return usage_error("cannot open log file '" + service.options.log_file + "': " + g_strerror(errno));
    }
  }

  // raw-paths: without it libsoup decodes the path before we see it, and
  // turns away a path that decodes to "..", so we could neither log the
  // target as sent nor answer such a request with our own 404 page.
  service.server = soup_server_new("server-header", kada::kServerName, "raw-paths", TRUE, nullptr);
  soup_server_add_handler(service.server, nullptr, kada::handle_request, &service, nullptr);

  // We listen, not libsoup: every connection's head is read by us first.
  // Started by a service manager, we serve on the sockets it handed over,
  // and only on those that pass every check; --listen is then not used.
  const kada::ListenFds handed = kada::take_listen_fds();
  if (!handed.error.empty()) {
    std::fprintf(stderr, "kada-vod-service: %s\n", handed.error.c_str());
    g_object_unref(service.server);
    return 1;
  }
  if (handed.activated) {
    service.listen_fds = handed.fds;
    service.self_host = kada::local_host(handed.fds.front());
  } else {
    std::string listen_error;
    std::uint16_t port = 0;
    const int fd = listen_on(service.options.address, service.options.port, &port, &listen_error);
    if (fd < 0) {
      std::fprintf(stderr, "kada-vod-service: cannot listen on %s port %u: %s\n", service.options.address.c_str(),
                   service.options.port, listen_error.c_str());
      g_object_unref(service.server);
      return 1;
    }
    service.listen_fds.push_back(fd);
    const bool v6 = service.options.address.find(':') != std::string::npos;
    service.self_host =
        (v6 ? "[" + service.options.address + "]" : service.options.address) + ":" + std::to_string(port);
  }
  // Sources that play pages made (ftp files, torrents). Each may hold a
  // connection to a server and buffers of its own, so there are few, and
  // one nobody has played for a while is let go.
  kada::SourceRegistry sources(kMaxSources, kSourceIdleSeconds * G_USEC_PER_SEC, g_get_monotonic_time);
  service.sources = &sources;
  const guint evict_timer = g_timeout_add_seconds(
      30, [](gpointer data) -> gboolean { static_cast<kada::SourceRegistry*>(data)->evict_idle(); return G_SOURCE_CONTINUE; },
      &sources);
  service.accept_watches.assign(service.listen_fds.size(), 0);
  service.max_open = connection_cap(service.options.max_connections);
  kada::start_accepting(service);
  std::printf("listening on http://%s\n", service.self_host.c_str());
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<kada::IdleExit> idle_exit;
  if (handed.activated) {
    idle_exit.emplace(loop, service.options.idle_exit_seconds);
    service.idle_exit = &*idle_exit;
  }
  g_unix_signal_add(SIGINT, on_quit_signal, loop);
  g_unix_signal_add(SIGTERM, on_quit_signal, loop);
  g_main_loop_run(loop);

  service.idle_exit = nullptr;
  kada::stop_accepting(service, -1);
  if (service.accept_resume) g_source_remove(service.accept_resume);
  service.accept_resume = 0;
  for (const int fd : service.listen_fds) close(fd);
  service.listen_fds.clear();
  if (service.renderer) g_thread_pool_free(service.renderer, TRUE, TRUE);
  g_source_remove(evict_timer);
  soup_server_disconnect(service.server);
  kada::torrent_shutdown();
  g_object_unref(service.server);
  service.sources = nullptr;
  g_main_loop_unref(loop);
  if (service.log) std::fclose(service.log);
  return 0;
}
