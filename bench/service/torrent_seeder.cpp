// The loopback seeder of the torrent benchmark: makes a .torrent of FILE
// (tracker ANNOUNCE), writes it to OUT, and seeds FILE on 127.0.0.1 from a
// session with no DHT, discovery or port mapping and peers limited to
// 127.0.0.0/8. Prints "btih HEX" (the v1 info hash) and "port N" once
// listening; runs until its standard input closes.
//
//   kada-vod-service-torrent-seeder FILE OUT ANNOUNCE [v1]
//
// With "v1" the torrent has v1 hashes only; by default it is a hybrid (v1
// and v2), as libtorrent makes them.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "torrent/network.hpp"

namespace lt = libtorrent;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "v1")) {
    std::fprintf(stderr, "usage: %s FILE OUT ANNOUNCE [v1]\n", argv[0]);
    return 2;
  }
  const fs::path file = fs::absolute(argv[1]);
  lt::file_storage files;
  lt::add_files(files, file.string());
  // 1 MiB pieces, as streaming torrents commonly have.
  lt::create_torrent maker(files, 1 << 20, argc == 5 ? lt::create_torrent::v1_only : lt::create_flags_t{});
  maker.add_tracker(argv[3]);
  lt::set_piece_hashes(maker, file.parent_path().string());
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), maker.generate());
  std::ofstream(argv[2], std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
  p.save_path = file.parent_path().string();
  p.flags |= lt::torrent_flags::seed_mode;
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  lt::session_params params = kada::torrent::make_session_params(kada::torrent::PeerNetwork::kLoopbackOnly);
  // libtorrent's POSIX back end on the session's own thread, as the seeder
  // had when the earlier figures were taken: the service's disk thread
  // would change what both clients are measured against (peerflix, with
  // few requests in flight, fetched more slowly from it).
  params.disk_io_constructor = lt::posix_disk_io_constructor;
  lt::session session(std::move(params));
  session.add_torrent(p);
  while (session.listen_port() == 0) usleep(20000);
  std::ostringstream hash;
  hash << p.ti->info_hashes().v1;
  std::printf("btih %s\nport %u\n", hash.str().c_str(), session.listen_port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
