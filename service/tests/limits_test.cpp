// The service against clients that try to wear it down: idle connections by
// the hundred, request bodies it never asked for, heads dribbled in, links
// built to make huge pages. Real service, loopback sockets. Nothing here is
// timed; the figures (latency under each attack, memory) are printed by
// bench/service/run.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.hpp"

namespace kada::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the server has closed `fd`: end of input or a reset.
bool closed_by_server(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string read_until_closed(int fd) {
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  return raw;
}

TEST(ServiceLimits, IdleConnectionsNeitherLockTheServiceOutNorKeepItBusy) {
  constexpr int kIdle = 250;
  constexpr int kHeadTimeout = 6;
  ServiceProcess service({"--head-timeout", std::to_string(kHeadTimeout)}, 256);
  ASSERT_NE(service.port(), 0) << service.first_line();

  // Each sends only empty lines, which do not start a request.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_loopback(service.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_EQ(send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL), 4);
    idle.push_back(fd);
  }
  const auto opened = Clock::now();

  const auto welcome = exchange(service.port(), get_request("/img/1.html", service.port()));
  ASSERT_TRUE(welcome.has_value()) << "a normal request got no answer beside " << kIdle << " idle connections";
  EXPECT_EQ(welcome->status, 200);

  // Waiting on idle clients costs nothing: no retry loop, no busy accept.
  const double cpu_before = cpu_seconds(service.pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double cpu_used = cpu_seconds(service.pid()) - cpu_before;
  EXPECT_LT(cpu_used, 0.5) << "CPU seconds used in 5 s while clients sat idle";

  // All of them closed once the head timeout has run out (with room for a
  // loaded machine).
  std::vector<pollfd> fds;
  for (int fd : idle) fds.push_back({fd, POLLIN, 0});
  const auto deadline = opened + std::chrono::seconds(kHeadTimeout + 10);
  int still_open = kIdle;
  while (Clock::now() < deadline) {
    still_open = 0;
    for (int fd : idle) still_open += closed_by_server(fd) ? 0 : 1;
    if (still_open == 0) break;
    poll(fds.data(), fds.size(), 200);
  }
  EXPECT_EQ(still_open, 0) << "connections still open after the head timeout";
  for (int fd : idle) close(fd);

  const auto again = exchange(service.port(), get_request("/img/1.html", service.port()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(service.running());
}

TEST(ServiceLimits, AtTheConnectionCapTheLongestWaitingMakesRoom) {
  ServiceProcess service({"--max-connections", "5"});
  ASSERT_NE(service.port(), 0) << service.first_line();
  // Requests answered before (by libsoup, by the service itself) must have
  // left the queue of those waiting for a head.
  for (int i = 0; i < 10; ++i) {
    const std::string target = i % 2 ? "/img/1.html" : "/play.php?str=http://a.com/" + std::string(70000, 'x');
    const auto response = exchange(service.port(), get_request(target, service.port()));
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->status, 200);
  }
  std::vector<int> idle;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 8; ++i) {
      const int fd = connect_loopback(service.port());
      ASSERT_GE(fd, 0);
      send(fd, "GET /img", 8, MSG_NOSIGNAL);
      idle.push_back(fd);
    }
    const auto response = exchange(service.port(), get_request("/img/1.html", service.port()));
    ASSERT_TRUE(response.has_value()) << "round " << round;
    EXPECT_EQ(response->status, 200);
  }
  // The first idle ones were closed to make room; the last are still open.
  // The answer above came after the service made room, but the close may
  // reach this end a moment later: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed_by_server(idle.front()) && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p {idle.front(), POLLIN, 0};
    poll(&p, 1, 100);
  }
  EXPECT_TRUE(closed_by_server(idle.front()));
  EXPECT_FALSE(closed_by_server(idle.back()));
  for (int fd : idle) close(fd);
  EXPECT_TRUE(service.running());
}

// Sends `request` in segments of `segment` bytes, each its own send() with
// Nagle off, without pausing; returns the answer.
std::optional<HttpResponse> send_in_segments(std::uint16_t port, std::string_view request, std::size_t segment) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (std::size_t at = 0; at < request.size(); at += segment) {
    const std::string_view piece = request.substr(at, segment);
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
  }
  const std::string raw = read_until_closed(fd);
  close(fd);
  return parse_response(raw);
}

TEST(ServiceLimits, HeadsSentInSmallSegmentsAreAlwaysAnsweredAndLogged) {
  const std::string log_path = temp_path("segments");
  const RemovedAtEnd scratch({log_path});
  ServiceProcess service({"--log", log_path});
  ASSERT_NE(service.port(), 0) << service.first_line();
  const std::string short_target = "/play.php?str=http://a.com/v.webm";
  const std::string long_target = "/play.php?str=http://a.com/" + std::string(50000, 'q') + ".webm";
  std::vector<std::string> expected;
  for (const std::size_t segment : {std::size_t{1}, std::size_t{100}}) {
    for (const std::string* target : {&short_target, &long_target}) {
      // Empty lines before the request line are allowed, and cut into
      // segments like the rest.
      const std::string request = "\r\n\r\n" + get_request(*target, service.port());
      for (int attempt = 0; attempt < 20; ++attempt) {
        const auto response = send_in_segments(service.port(), request, segment);
        ASSERT_TRUE(response.has_value()) << segment << "-byte segments, " << target->size() << " byte target, try "
                                          << attempt;
        EXPECT_EQ(response->status, 200);
        EXPECT_NE(response->body.find("<video src=\"http://a.com/"), std::string::npos);
        expected.push_back("GET " + *target + " HTTP/1.1");
      }
    }
  }
  EXPECT_EQ(read_lines(log_path), expected);
}

TEST(ServiceLimits, AMagnetLinkOfAMillionPartsGetsASmallPageWhileOthersAreServed) {
  // A big client waiting its turn has two clocks running: the service's
  // head timeout and its own socket's guard, 20 s each. Built with the
  // sanitizers, the service reads and answers each of these heads many
  // times slower, and beside two busy processes the last turn came too late
  // for either (the test failed after 38 s, 2 runs in 2 with only the head
  // timeout longer, 1 in 2 with only the guard longer; with both longer it
  // passed 2 in 2, in 41 and 42 s). There both are the test's to set
  // (kIoTimeoutSeconds for the guard); the plain build keeps the service's
  // own.
  ServiceProcess service(kSanitizedBuild ? std::vector<std::string>{"--head-timeout", "120"}
                                         : std::vector<std::string>{});
  ASSERT_NE(service.port(), 0) << service.first_line();
  constexpr std::size_t kParts = 1200000;
  std::string link = "magnet:?dn=big";
  link.reserve(16 * 1024 * 1024);
  for (std::size_t i = 0; i < kParts; ++i) link += (i % 2 ? "&tr=udp://t" : "&xt=urn:a:") + std::to_string(i % 100);
  const std::string request = get_request("/play.php?str=" + link, service.port());
  ASSERT_LT(request.size(), 16u * 1024 * 1024);

  // Several at once: long heads are read a few at a time, the others wait
  // their turn, and all are answered.
  constexpr int kBigClients = 4;
  std::optional<HttpResponse> bigs[kBigClients];
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kBigClients; ++i) {
    clients.emplace_back([&, i] {
      bigs[i] = exchange(service.port(), request);
      ++finished;
    });
  }
  int small_answered = 0;
  do {
    const auto small = exchange(service.port(), get_request("/img/1.html", service.port()));
    ASSERT_TRUE(small.has_value()) << "a small request got no answer while the big one was served";
    EXPECT_EQ(small->status, 200);
    ++small_answered;
  } while (finished < kBigClients);
  for (auto& client : clients) client.join();
  EXPECT_GE(small_answered, 1);

  for (const auto& big : bigs) {
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(page_kind(big->body), "magnet");
    EXPECT_LT(big->body.size(), 2u * 1024 * 1024) << "page bytes for a " << link.size() << " byte link";
    EXPECT_NE(big->body.find("Tracker（600000 个）"), std::string::npos);
    EXPECT_NE(big->body.find("还有 599980 个没有列出"), std::string::npos);
    EXPECT_NE(big->body.find("只显示开头的 2048 字节"), std::string::npos);
  }
  EXPECT_TRUE(service.running());
}

TEST(ServiceLimits, AnAnswerNobodyReadsIsDroppedAfterTheIdleTimeout) {
  // Larger than what the two sockets' buffers can hold between them.
  constexpr std::size_t kBig = 48u * 1024 * 1024;
  const std::string dir = temp_path("idle-media");
  const RemovedAtEnd scratch({dir});
  std::filesystem::create_directories(dir);
  {
    std::ofstream big(dir + "/big.webm", std::ios::binary);
    const std::string block(1024 * 1024, 'v');
    for (std::size_t i = 0; i < kBig / block.size(); ++i) big << block;
  }
  ServiceProcess service({"--media-dir", dir, "--idle-timeout", "1"});
  ASSERT_NE(service.port(), 0) << service.first_line();
  // One answered by libsoup (a media file), one by the service itself (the
  // player page for a link of 15 MiB, longer than that).
  const std::string long_link = "http://a.com/v.mp4?" + std::string(15u * 1024 * 1024, 'a');
  const std::pair<std::string, std::size_t> cases[] = {
      {get_request("/media/big.webm", service.port()), kBig},
      {get_request("/play.php?str=" + long_link, service.port()), long_link.size()}};
  for (const auto& [request, whole] : cases) {
    const int fd = connect_loopback(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Once the answer is on its way (a long page takes a while to build on
    // a busy machine), not reading, well past the idle timeout.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1) << request.substr(0, 30);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::string raw = read_until_closed(fd);
    close(fd);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200")) << request.substr(0, 30);
    EXPECT_LT(raw.size(), whole) << request.substr(0, 30) << ": the whole answer waited for a client that did not read";
  }
  const auto again = exchange(service.port(), get_request("/img/1.html", service.port()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST(ServiceLimits, StreamsAndStatusServeOnlyIdsAPlayPageMade) {
  ServiceProcess service({});
  ASSERT_NE(service.port(), 0) << service.first_line();
  for (const std::string path : {"/stream/0123456789abcdef0123456789abcdef", "/stream/0123456789ABCDEF0123456789ABCDEF",
                                 "/stream/", "/status/0123456789abcdef0123456789abcdef", "/status/x"}) {
    const auto response = exchange(service.port(), get_request(path, service.port()));
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->status, 404) << path;
    EXPECT_EQ(response->header("access-control-allow-origin"), "") << path;
  }
}

TEST(ServiceLimits, MediaIsOnlyRegularFilesOfMediaTypesInsideTheFolder) {
  const std::string dir = temp_path("media");
  const std::string outside = dir + "-outside.webm";
  const RemovedAtEnd scratch({dir, outside});
  std::filesystem::create_directories(dir + "/folder.webm");
  std::filesystem::copy_file(std::string(KADA_MEDIA_DIR) + "/sample.webm", dir + "/sample.webm");
  std::filesystem::copy_file(std::string(KADA_MEDIA_DIR) + "/make-samples.sh", dir + "/make-samples.sh");
  std::filesystem::copy_file(std::string(KADA_MEDIA_DIR) + "/sample.webm", outside,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_symlink(outside, dir + "/out.webm");
  std::filesystem::create_symlink("/etc/passwd", dir + "/passwd.webm");
  std::filesystem::create_symlink("sample.webm", dir + "/inside.webm");
  ASSERT_EQ(mkfifo((dir + "/pipe.webm").c_str(), 0600), 0);

  ServiceProcess service({"--media-dir", dir});
  ASSERT_NE(service.port(), 0) << service.first_line();
  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {"sample.webm", 200},   {"make-samples.sh", 404}, {"out.webm", 404},    {"passwd.webm", 404},
      {"inside.webm", 404},   {"pipe.webm", 404},       {"folder.webm", 404}, {"missing.webm", 404},
  };
  for (const Case& c : cases) {
    const auto response = exchange(service.port(), get_request("/media/" + c.name, service.port()));
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    if (c.status == 404) {
      EXPECT_EQ(page_kind(response->body), "not-found") << c.name;
    }
  }
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace kada::test
