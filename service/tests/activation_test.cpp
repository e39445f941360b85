// The service started the way a service manager starts it: with a listening
// socket handed over (LISTEN_FDS), served by the same accept loop and under
// the same limits as a socket of its own, and ending once nobody has been
// connected for the idle time. Real service, loopback sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "http_client.hpp"

namespace kada::test {
namespace {

// A TCP socket bound to a free port of 127.0.0.1, blocking as a manager
// hands it over; listening unless told otherwise. -1 on failure.
int loopback_socket(int type, bool listening, std::uint16_t* port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (listening && listen(fd, 16) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(SocketActivation, TheHandedSocketIsServedUnderTheSameLimits) {
  std::uint16_t port = 0;
  const int handed = loopback_socket(SOCK_STREAM, true, &port);
  ASSERT_GE(handed, 0);
  // ServiceProcess also passes --listen 127.0.0.1:0, which must be ignored.
  ServiceProcess service({"--max-connections", "3"}, 0, handed);
  close(handed);
  ASSERT_EQ(service.port(), port) << service.first_line();

  // One after the other: the accept loop must not block on the handed
  // socket once its queue is empty.
  for (int i = 0; i < 3; ++i) {
    const auto welcome = test::exchange(port, get_request("/img/1.html", port));
    ASSERT_TRUE(welcome.has_value()) << i;
    EXPECT_EQ(welcome->status, 200);
  }
  // Without a Host header the sample link names the handed socket.
  const auto bare = test::exchange(port, "GET /img/1.html HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_NE(bare->body.find("http://127.0.0.1:" + std::to_string(port) + "/media/sample.webm"), std::string::npos);
  const auto media = test::exchange(port, get_request("/media/sample.webm", port, "Range: bytes=0-99\r\n"));
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->status, 206);
  EXPECT_EQ(media->body.size(), 100u);

  // The connection cap holds on it too: at 3, the one that has waited
  // longest for its head makes room.
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send(fd, "GET /img", 8, MSG_NOSIGNAL);
    waiting.push_back(fd);
  }
  const auto welcome = test::exchange(port, get_request("/img/1.html", port));
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->status, 200);
  char c;
  const ssize_t n = recv(waiting.front(), &c, 1, 0);  // an end or a reset; a timeout is not
  EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      << "the longest waiting was not closed";
  for (const int fd : waiting) close(fd);
  EXPECT_TRUE(service.running());
}

TEST(SocketActivation, ExitsAfterTheIdleTimeWithNoConnectionOpen) {
  constexpr int kIdle = 2;
  std::uint16_t port = 0;
  const int handed = loopback_socket(SOCK_STREAM, true, &port);
  ASSERT_GE(handed, 0);
  ServiceProcess service({"--idle-exit", std::to_string(kIdle), "--head-timeout", "60"}, 0, handed);
  close(handed);
  ASSERT_EQ(service.port(), port) << service.first_line();

  // A connection still sending its head is open: the service waits for it
  // well past the idle time, and answers it.
  const int slow = connect_loopback(port);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(send(slow, "GET /img", 8, MSG_NOSIGNAL), 8);
  std::this_thread::sleep_for(std::chrono::seconds(2 * kIdle + 1));
  ASSERT_TRUE(service.running()) << "exited with a connection open";
  const std::string rest = "/1.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(slow, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = recv(slow, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  close(slow);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, 40);

  // Then nobody: it ends by itself, with status 0.
  EXPECT_EQ(service.wait_exit(kIdle + 10), std::optional<int>(0));
}

TEST(SocketActivation, StartedByHandItDoesNotExitWhenIdle) {
  ServiceProcess service({"--idle-exit", "1"});
  ASSERT_NE(service.port(), 0) << service.first_line();
  EXPECT_EQ(service.wait_exit(3), std::nullopt);
  const auto welcome = exchange(service.port(), get_request("/img/1.html", service.port()));
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->status, 200);
}

TEST(SocketActivation, RefusesAHandedSocketItCannotServe) {
  struct Case {
    int type;
    bool listening;
    const char* says;
  };
  const Case cases[] = {
      {SOCK_STREAM, false, "handed descriptor 3 is not listening"},
      {SOCK_DGRAM, false, "handed descriptor 3 is not a stream socket"},
  };
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    const int fd = loopback_socket(c.type, c.listening, &port);
    ASSERT_GE(fd, 0);
    const RunResult run = run_service({}, fd);
    close(fd);
    EXPECT_EQ(run.exit_code, 1) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("listening on"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace kada::test
