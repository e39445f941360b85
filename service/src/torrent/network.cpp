#include "torrent/network.hpp"

#include <libtorrent/address.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/settings_pack.hpp>

#include "torrent/disk_thread.hpp"
#include "torrent/peer_tuning.hpp"

namespace kada::torrent {

namespace lt = libtorrent;

lt::session_params make_session_params(PeerNetwork network, const std::string& listen,
                                      std::shared_ptr<PeerSockets> sockets) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::user_agent, "kada-vod-service");
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status | lt::alert_category::error |
                                                  lt::alert_category::storage |
                                                  lt::alert_category::piece_progress);
  bool everything = network == PeerNetwork::kEverything;
  pack.set_bool(lt::settings_pack::enable_dht, everything);
  pack.set_bool(lt::settings_pack::enable_lsd, everything);
  pack.set_bool(lt::settings_pack::enable_upnp, everything);
  pack.set_bool(lt::settings_pack::enable_natpmp, everything);
  // Streaming wants the next pieces now, not the rarest ones.
  pack.set_int(lt::settings_pack::request_timeout, 10);
  pack.set_int(lt::settings_pack::piece_timeout, 5);
  // ... and from the first request on: the session otherwise takes its
  // first few pieces at random, and the player waited for its first piece
  // behind them.
  pack.set_int(lt::settings_pack::initial_picker_threshold, 0);
  // uTP yields to every other transfer by design, which suits a download
  // in the background and not a film being watched: on one loopback seeder
  // it fetched 10 MB/s where TCP fetched 50. Peers may still reach us over
  // uTP.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // A seek waits for every block already on its way from the peer, and
  // a seek is what a player does; the kernel lets a peer's connection
  // buffer grow to tens of megabytes when the data comes faster than the
  // session takes it (a fast peer nearby), which cancels cannot reach.
  // Half a megabyte (the kernel doubles it) still carries some 7 MB/s
  // from a peer 100 ms away, more than a film needs from one peer.
  pack.set_int(lt::settings_pack::recv_socket_buffer_size, 512 * 1024);
  // For the same reason, a peer is asked for this much at most at a time
  // (the plugin below keeps the limit when the peer names a larger one).
  pack.set_int(lt::settings_pack::max_out_request_queue, kMaxRequestsPerPeer);
  // A torrent whose files all have priority 0 counts as finished, and a
  // finished torrent drops its seeds: that is every torrent of ours between
  // its metadata and the pick of the file to play.
  pack.set_bool(lt::settings_pack::close_redundant_connections, false);
  lt::ip_filter filter;
  if (network == PeerNetwork::kLoopbackOnly) {
    pack.set_str(lt::settings_pack::listen_interfaces, listen.empty() ? "127.0.0.1:0" : listen);
    pack.set_str(lt::settings_pack::outgoing_interfaces, "");
    // Tests run several peers on 127.0.0.1 with different ports.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_bool(lt::settings_pack::apply_ip_filter_to_trackers, true);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    filter.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), lt::ip_filter::blocked);
    filter.add_rule(lt::make_address("127.0.0.0"), lt::make_address("127.255.255.255"), 0);
    filter.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                    lt::ip_filter::blocked);
    filter.add_rule(lt::make_address("::1"), lt::make_address("::1"), 0);
  } else {
    if (!listen.empty()) pack.set_str(lt::settings_pack::listen_interfaces, listen);
    if (!everything) pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  }
  lt::session_params params(std::move(pack));
  params.ip_filter = filter;
  params.disk_io_constructor = posix_disk_thread_constructor;
  params.extensions.push_back(make_peer_tuning_plugin(std::move(sockets)));
  return params;
}

}  // namespace kada::torrent
