// What the service changes in libtorrent's peer connections for a player,
// through the session's plugin interface:
//
// - How many blocks one connection may have asked for and not yet received.
//   Everything asked is on its way when the player seeks, and the session's
//   cancels cannot call back what the peer has already sent: the seek waits
//   behind it. The session starts from its own setting, but the peer's
//   extension handshake then replaces it with the peer's own limit (`reqq`,
//   2000 for a libtorrent peer); the plugin keeps the lower of the two, and
//   lower still for a peer close by, by the round trip its handshake took.
//
// - Acknowledgements held back. A peer with Nagle's algorithm on (every
//   libtorrent peer: it never sets TCP_NODELAY) that has sent part of a
//   message holds the rest until that part is acknowledged, and Linux holds
//   the acknowledgement back for up to 40 ms when it expects to send it with
//   data of ours, which it does right after we have sent requests. While a
//   player waits, the engine has those acknowledgements sent at once
//   (TCP_QUICKACK) on the torrent's peer sockets, which the plugin finds.
#pragma once

#include <libtorrent/extensions.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

namespace kada::torrent {

// Blocks of 16 KiB: 1 MiB in flight a peer, what the receive buffer holds
// (512 KiB, doubled by the kernel) and some 10 MB/s from a peer 100 ms away.
constexpr int kMaxRequestsPerPeer = 64;
// A peer close by needs few in flight to send as fast as it can, and
// every one of them is a wait after a seek.
constexpr int kMinRequestsPerPeer = 8;

// The blocks one connection may have asked for, for a peer `round_trip`
// away: enough for some 25 MB/s from it (all 64 from 40 ms on), counting
// 2 ms for the two sessions' own handling, never fewer than the minimum.
int requests_for_round_trip(std::chrono::microseconds round_trip);

// Lowers the bencoded integer `token` ("i2000e") to `cap` in place, keeping
// its length (leading zeros), when it is larger. Anything else (a
// malformed token, a value at or below the cap) is left as it is. Returns
// whether it changed the token.
bool lower_bencoded_int(std::span<char> token, int cap);

// The descriptor of this process's TCP socket from `local` to `remote`, or
// -1 when there is none.
int find_tcp_socket(const libtorrent::tcp::endpoint& local, const libtorrent::tcp::endpoint& remote);

// The TCP sockets of the session's peer connections, by torrent. The
// session's thread adds and removes them; the engine flushes them.
class PeerSockets {
 public:
  void add(const libtorrent::torrent_handle& torrent, int fd);
  void remove(const libtorrent::torrent_handle& torrent, int fd);
  // Sends the acknowledgements the kernel holds back on the torrent's peer
  // sockets now. Returns how many sockets it has.
  int flush_acks(const libtorrent::torrent_handle& torrent) const;

 private:
  mutable std::mutex mutex_;
  std::map<libtorrent::torrent_handle, std::multiset<int>> fds_;
};

// The session plugin: the request cap on every connection (by the round
// trip seen in its handshake), and with `sockets` the registry of peer
// sockets.
std::shared_ptr<libtorrent::plugin> make_peer_tuning_plugin(std::shared_ptr<PeerSockets> sockets);

}  // namespace kada::torrent
