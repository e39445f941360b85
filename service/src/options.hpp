// Command line of kada-vod-service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kada {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8765";
// How long a socket-activated service waits with no connection open before
// it exits; the service manager starts it again on the next connection.
inline constexpr unsigned kDefaultIdleExitSeconds = 120;
inline constexpr unsigned kMaxIdleExitSeconds = 86400;

struct Options {
  std::string address = "127.0.0.1";  // IPv4 or IPv6 literal, no brackets
  std::uint16_t port = 8765;
  std::string log_file;   // empty: no request log
  std::string media_dir;  // empty: the built-in default
  unsigned idle_exit_seconds = kDefaultIdleExitSeconds;  // 0: never; socket-activated only
  // Connection limits; see the service's README for what each one bounds.
  unsigned head_timeout_seconds = 20;
  unsigned idle_timeout_seconds = 30;
  unsigned total_timeout_seconds = 300;
  unsigned max_connections = 1024;
  unsigned fetch_timeout_seconds = 20;  // ftp: connecting, each reply, a stalled transfer
  // Torrents (magnet links and .torrent files); see the service's README.
  bool allow_peer_to_peer = false;  // consent for this run: no question asked
  bool stop_seeding_after_playback = false;
  bool dht = false;                  // also DHT, local discovery, UPnP/NAT-PMP
  bool peers_loopback_only = false;  // tests and benchmarks: nothing leaves 127.0.0.0/8
  unsigned upload_limit_kib = 0;     // per torrent, KiB/s; 0 = no limit
  unsigned cache_size_mib = 4096;
  unsigned max_torrents = 8;
  unsigned metadata_timeout_seconds = 120;
  std::string torrent_cache;  // empty: $XDG_CACHE_HOME/kada-vod/torrents
  bool help = false;
};

struct ListenAddress {
  std::string address;
  std::uint16_t port = 0;
};
// "127.0.0.1:8765", "[::1]:0", "localhost:8080". nullopt when malformed.
std::optional<ListenAddress> parse_listen(std::string_view text);

struct ParsedOptions {
  std::optional<Options> options;
  std::string error;  // one line, set when options is empty
};
// `args` excludes the program name.
ParsedOptions parse_options(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace kada
