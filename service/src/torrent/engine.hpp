// Plays torrents: one libtorrent session for the service, driven from the
// GLib main loop, handing out ByteSources for the file a torrent plays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "source.hpp"
#include "torrent/network.hpp"

namespace kada::torrent {

struct EngineConfig {
  // Where pieces and metadata live: $XDG_CACHE_HOME/kada-vod/torrents for
  // the service. Created when missing.
  std::filesystem::path cache_dir;
  std::uint64_t cache_cap_bytes = std::uint64_t{4} << 30;
  // Torrents in the session at once; the least recently read one is
  // stopped to make room (it starts again when read).
  unsigned max_active = 8;
  int upload_limit_bytes = 0;  // per torrent, bytes a second; 0 = no limit
  // Stop a torrent once nobody has read it for a short while, instead of
  // after idle_stop_seconds: no uploading after playback.
  bool stop_seeding_after_playback = false;
  unsigned idle_stop_seconds = 300;
  unsigned metadata_timeout_seconds = 120;
  PeerNetwork network = PeerNetwork::kLinkAndTrackers;
  std::string listen;  // listen_interfaces; empty = the network's default
};

class Engine {
 public:
  // Throws std::runtime_error when the cache folder cannot be made.
  explicit Engine(EngineConfig config);
  ~Engine();  // every source it made must be gone by now
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A source for the file a magnet link plays. nullptr, with `error` set,
  // when the link names no info hash the engine understands. Two sources of
  // the same torrent share it.
  std::unique_ptr<ByteSource> open_magnet(std::string_view link, SourceError* error);
  // The same for the contents of a .torrent file.
  std::unique_ptr<ByteSource> open_torrent_file(std::string_view bytes, SourceError* error);

  // Torrents in the libtorrent session now (for tests and the benchmark).
  std::size_t torrents_in_session() const;
  std::size_t torrents_known() const;
  std::uint16_t listen_port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kada::torrent
