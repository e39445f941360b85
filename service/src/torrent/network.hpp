// How a libtorrent session of this service may reach peers. Every session
// the service, its tests or its benchmark make is built here, so the
// loopback-only settings cannot be left out by accident.
#pragma once

#include <libtorrent/session_params.hpp>

#include <memory>
#include <string>

namespace kada::torrent {

class PeerSockets;

enum class PeerNetwork {
  // Peers given by the link (x.pe) and its trackers, nothing found on its
  // own: no DHT, no local discovery, no port mapping. The default.
  kLinkAndTrackers,
  // Also DHT, local service discovery, UPnP and NAT-PMP: the user's choice.
  kEverything,
  // Tests and benchmarks: as kLinkAndTrackers, listening on 127.0.0.1 only,
  // and every address outside 127.0.0.0/8 and ::1 blocked by the session's
  // IP filter (peers and trackers alike).
  kLoopbackOnly,
};

// Session parameters for `network`: settings, IP filter, libtorrent's
// portable POSIX disk back end (a full disk is an error, not a SIGBUS from
// a memory map) on a thread of its own (see disk_thread.hpp), the plugin
// that tunes peer connections for a player (see
// peer_tuning.hpp), registering their sockets in `sockets` when given.
// `listen` overrides listen_interfaces when not empty.
libtorrent::session_params make_session_params(PeerNetwork network, const std::string& listen = {},
                                               std::shared_ptr<PeerSockets> sockets = nullptr);

}  // namespace kada::torrent
