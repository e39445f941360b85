// Torrents and seeders of the tests' own, on loopback. Every session here
// comes from make_session_params(PeerNetwork::kLoopbackOnly): no DHT, no
// local discovery, no port mapping, peers only in 127.0.0.0/8.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "torrent/engine.hpp"

namespace kada::test {

struct TorrentFileSpec {
  std::vector<std::string> path;  // the torrent's path elements, hostile ones included
  std::string bytes;
  std::string symlink_to;  // non-empty: a symbolic link entry (BEP 47), no data
};

struct BuiltTorrent {
  std::string metadata;  // the .torrent file
  std::string info;      // its bencoded info dictionary, as peers send it
  std::string info_hash_hex;
  int piece_count = 0;
};

// A v1 torrent of `files` under `name`, written by hand so that names may be
// anything. One file with a single-element path and no symlink makes a
// single-file torrent.
BuiltTorrent build_torrent(const std::string& name, const std::vector<TorrentFileSpec>& files,
                           int piece_length = 16 * 1024, bool single_file = false);

// Bytes that differ at every offset, so a read of the wrong place shows.
std::string pattern_bytes(std::size_t size, unsigned salt = 0);

// A libtorrent session that seeds one torrent from a folder of its own on
// 127.0.0.1. With `corrupt`, every byte it holds is flipped after hashing:
// it sends pieces that fail their hash.
class Seeder {
 public:
  Seeder(const BuiltTorrent& torrent, const std::vector<TorrentFileSpec>& files, const std::filesystem::path& dir,
         bool corrupt = false);
  ~Seeder();
  std::uint16_t port() const;
  // "&x.pe=127.0.0.1:PORT"
  std::string peer_param() const;
  std::uint64_t uploaded() const;
  // Peers connected to it now.
  int connected_peers() const;
  // Bytes a second, loopback included; 0 for no limit.
  void set_upload_limit(int bytes_per_second);
  // The piece of every block it has sent so far, in the order it sent them.
  std::vector<int> sent_pieces() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A peer that speaks just enough BitTorrent to hand out the metadata and
// claim every piece, then answers every block request with wrong bytes:
// what a poisoning peer does. Listens on `address` (a loopback address).
class LyingPeer {
 public:
  LyingPeer(const BuiltTorrent& torrent, const std::string& address = "127.0.0.2");
  ~LyingPeer();
  std::uint16_t port() const { return port_; }
  std::string peer_param() const;
  int blocks_sent() const;

 private:
  void serve();
  void serve_connection(int fd);
  BuiltTorrent torrent_;
  std::string address_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> blocks_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string magnet_for(const BuiltTorrent& torrent);

// The .torrent file with `announce` as its tracker (the info hash stays).
std::string with_announce(const BuiltTorrent& torrent, const std::string& announce);

// A tracker's answer that names one peer, 127.0.0.1:port (compact form).
std::string tracker_answer(std::uint16_t port);

// "HTTP/1.1 STATUS ..." with Connection: close; `length` false leaves out
// Content-Length (the body ends with the connection).
std::string http_answer(int status, const std::string& type, const std::string& body,
                        const std::string& extra_headers = {}, bool length = true);

// An HTTP server of the test's own on 127.0.0.1, one thread a connection:
// each path gets the raw answer set for it (the query is ignored), or 404.
class WebServer {
 public:
  WebServer();
  ~WebServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  void set(const std::string& path, std::string raw_answer);
  // Sends the head and `body_start`, then nothing more until the server goes.
  void set_stall(const std::string& path, const std::string& body_start);
  // Requests for `path` so far.
  int requests(const std::string& path) const;

 private:
  void serve_connection(int fd);
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, bool> stalls_;
  std::map<std::string, int> requests_;
  std::vector<int> open_fds_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// The engine's settings for tests: loopback only, quick timeouts.
torrent::EngineConfig loopback_engine_config(const std::filesystem::path& cache_dir);

// Turns the default main context until `done` is true or `seconds` pass.
bool run_until(const std::function<bool()>& done, double seconds);

}  // namespace kada::test
