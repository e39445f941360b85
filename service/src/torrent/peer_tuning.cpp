#include "torrent/peer_tuning.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/peer_connection_handle.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kada::torrent {

namespace lt = libtorrent;

bool lower_bencoded_int(std::span<char> token, int cap) {
  if (cap < 0 || token.size() < 3 || token.front() != 'i' || token.back() != 'e') return false;
  std::span<char> digits = token.subspan(1, token.size() - 2);
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;  // negative, or not a number at all
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (c - '0');
  }
  if (value <= cap) return false;
  std::string text = std::to_string(cap);
  // A larger value has at least as many digits as the cap.
  if (text.size() > digits.size()) return false;
  std::size_t zeros = digits.size() - text.size();
  for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = i < zeros ? '0' : text[i - zeros];
  return true;
}

int requests_for_round_trip(std::chrono::microseconds round_trip) {
  constexpr std::int64_t kFullAtUs = 40'000;  // kMaxRequestsPerPeer from this round trip on
  constexpr std::int64_t kHandlingUs = 2'000;
  std::int64_t us = std::clamp<std::int64_t>(round_trip.count(), 0, kFullAtUs);
  std::int64_t blocks = (kMaxRequestsPerPeer * (us + kHandlingUs) + kFullAtUs - 1) / kFullAtUs;
  return static_cast<int>(std::clamp<std::int64_t>(blocks, kMinRequestsPerPeer, kMaxRequestsPerPeer));
}

int find_tcp_socket(const lt::tcp::endpoint& local, const lt::tcp::endpoint& remote) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    int protocol = 0;
    socklen_t len = sizeof protocol;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) {
      continue;
    }
    lt::tcp::endpoint mine;
    lt::tcp::endpoint theirs;
    len = static_cast<socklen_t>(mine.capacity());
    if (getsockname(static_cast<int>(fd), mine.data(), &len) != 0) continue;
    mine.resize(len);
    len = static_cast<socklen_t>(theirs.capacity());
    if (getpeername(static_cast<int>(fd), theirs.data(), &len) != 0) continue;
    theirs.resize(len);
    if (mine == local && theirs == remote) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

void PeerSockets::add(const lt::torrent_handle& torrent, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  fds_[torrent].insert(fd);
}

void PeerSockets::remove(const lt::torrent_handle& torrent, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fds_.find(torrent);
  if (it == fds_.end()) return;
  auto one = it->second.find(fd);
  if (one != it->second.end()) it->second.erase(one);
  if (it->second.empty()) fds_.erase(it);
}

int PeerSockets::flush_acks(const lt::torrent_handle& torrent) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fds_.find(torrent);
  if (it == fds_.end()) return 0;
  // Under the lock, so that a socket is not closed (and its number given to
  // another) in between: its connection removes it first. Harmless on any
  // other TCP socket all the same (an early acknowledgement).
  for (int fd : it->second) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  return static_cast<int>(it->second.size());
}

namespace {

class PeerTuning final : public lt::peer_plugin {
 public:
  PeerTuning(lt::torrent_handle torrent, lt::peer_connection_handle peer, std::shared_ptr<PeerSockets> sockets)
      : torrent_(std::move(torrent)), peer_(std::move(peer)), sockets_(std::move(sockets)) {}
  ~PeerTuning() override { forget(); }

  // Both ways, the connection is up and both ends known by now.
  bool on_handshake(lt::span<char const>) override {
    // The round trip: for a connection of ours, from its start to the
    // peer's handshake (the connect and one exchange, so somewhat more);
    // for any, the kernel's estimate once its socket is found.
    auto round_trip =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun_);
    if (sockets_ && fd_ < 0) {
      fd_ = find_tcp_socket(peer_.local_endpoint(), peer_.remote());  // -1 for uTP
      if (fd_ >= 0) {
        // Ours are the small messages (requests, cancels): Nagle's
        // algorithm held a request back until the peer acknowledged the
        // last one, which the peer in turn held back for 40 ms.
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockets_->add(torrent_, fd_);
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
          round_trip = std::max(round_trip, std::chrono::microseconds(info.tcpi_rtt));
        }
      }
    }
    max_requests_ = requests_for_round_trip(round_trip);
    return true;
  }

  // Plugins see the handshake before the session reads it, and the node
  // points into the connection's own receive buffer, which the session
  // reads `reqq` from next: lowering the digits there is the one way to
  // keep our limit that libtorrent leaves open (the per-connection setter
  // is not part of its exported interface).
  bool on_extension_handshake(lt::bdecode_node const& handshake) override {
    if (handshake.type() == lt::bdecode_node::dict_t) {
      if (lt::bdecode_node reqq = handshake.dict_find_int("reqq")) {
        lt::span<char const> bytes = reqq.data_section();
        lower_bencoded_int(std::span<char>(const_cast<char*>(bytes.data()), static_cast<std::size_t>(bytes.size())),
                           max_requests_);
      }
    }
    return true;
  }

  // Before the socket is closed, so that no flush reaches its number once
  // it belongs to something else.
  void on_disconnect(lt::error_code const&) override { forget(); }

 private:
  void forget() {
    if (sockets_ && fd_ >= 0) sockets_->remove(torrent_, fd_);
    fd_ = -1;
  }

  lt::torrent_handle torrent_;
  lt::peer_connection_handle peer_;
  std::shared_ptr<PeerSockets> sockets_;
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  int max_requests_ = kMaxRequestsPerPeer;
  int fd_ = -1;
};

class TorrentTuning final : public lt::torrent_plugin {
 public:
  TorrentTuning(lt::torrent_handle torrent, std::shared_ptr<PeerSockets> sockets)
      : torrent_(std::move(torrent)), sockets_(std::move(sockets)) {}
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& peer) override {
    return std::make_shared<PeerTuning>(torrent_, peer, sockets_);
  }

 private:
  lt::torrent_handle torrent_;
  std::shared_ptr<PeerSockets> sockets_;
};

class SessionTuning final : public lt::plugin {
 public:
  explicit SessionTuning(std::shared_ptr<PeerSockets> sockets) : sockets_(std::move(sockets)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const& torrent, lt::client_data_t) override {
    return std::make_shared<TorrentTuning>(torrent, sockets_);
  }

 private:
  std::shared_ptr<PeerSockets> sockets_;
};

}  // namespace

std::shared_ptr<lt::plugin> make_peer_tuning_plugin(std::shared_ptr<PeerSockets> sockets) {
  return std::make_shared<SessionTuning>(std::move(sockets));
}

}  // namespace kada::torrent
