// The plugin's pieces that stand on their own: the rewrite of a peer's
// request limit, and finding a connection's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "torrent/peer_tuning.hpp"

namespace kada::test {
namespace {

namespace lt = libtorrent;

TEST(PeerTuning, APeersRequestLimitIsLoweredToOursInPlaceAndNothingElseIsTouched) {
  struct Case {
    std::string token;
    int cap;
    std::string after;
    bool changed;
  };
  const Case cases[] = {
      {"i2000e", 64, "i0064e", true},  // libtorrent's default
      {"i250e", 64, "i064e", true},
      {"i65e", 64, "i64e", true},
      {"i64e", 64, "i64e", false},  // at the cap
      {"i5e", 64, "i5e", false},    // a peer that wants fewer keeps its word
      {"i0064e", 64, "i0064e", false},
      {"i-1e", 64, "i-1e", false},
      {"ie", 64, "ie", false},
      {"i12x4e", 64, "i12x4e", false},
      {"i99999999999999999999999e", 64, "i99999999999999999999999e", false},  // overflows: left alone
      {"2000", 64, "2000", false},
      {"i2000", 64, "i2000", false},
      {"i100e", 5, "i005e", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string token = c.token;
    EXPECT_EQ(torrent::lower_bencoded_int(std::span<char>(token.data(), token.size()), c.cap), c.changed);
    EXPECT_EQ(token, c.after);
  }
}

// A peer close by is asked for few blocks at a time (each one a wait after
// a seek), one far away for enough to keep its link full.
TEST(PeerTuning, TheBlocksAskedOfAPeerFollowItsRoundTrip) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    microseconds round_trip;
    int blocks;
  };
  const Case cases[] = {
      {microseconds(-5), torrent::kMinRequestsPerPeer},   // a clock gone wrong
      {microseconds(0), torrent::kMinRequestsPerPeer},    // loopback
      {microseconds(800), torrent::kMinRequestsPerPeer},  // the same network
      {milliseconds(10), 20},
      {milliseconds(20), 36},
      {milliseconds(40), torrent::kMaxRequestsPerPeer},
      {milliseconds(300), torrent::kMaxRequestsPerPeer},
  };
  int last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round_trip.count());
    int blocks = torrent::requests_for_round_trip(c.round_trip);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_GE(blocks, last);
    last = blocks;
  }
}

TEST(PeerTuning, AConnectionsSocketIsFoundByItsTwoEnds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  lt::tcp::endpoint client_end;
  lt::tcp::endpoint server_end;
  len = static_cast<socklen_t>(client_end.capacity());
  ASSERT_EQ(getsockname(client, client_end.data(), &len), 0);
  client_end.resize(len);
  len = static_cast<socklen_t>(server_end.capacity());
  ASSERT_EQ(getpeername(client, server_end.data(), &len), 0);
  server_end.resize(len);

  EXPECT_EQ(torrent::find_tcp_socket(client_end, server_end), client);
  EXPECT_EQ(torrent::find_tcp_socket(server_end, client_end), server);
  lt::tcp::endpoint elsewhere(lt::make_address("127.0.0.1"), 9);
  EXPECT_EQ(torrent::find_tcp_socket(client_end, elsewhere), -1);

  // Flushing acknowledgements leaves the registry's sockets working.
  torrent::PeerSockets sockets;
  lt::torrent_handle none;
  sockets.add(none, client);
  EXPECT_EQ(sockets.flush_acks(none), 1);
  sockets.remove(none, client);
  EXPECT_EQ(sockets.flush_acks(none), 0);
  EXPECT_EQ(write(client, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(server, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(client);
  close(server);
  close(listener);
}

}  // namespace
}  // namespace kada::test
