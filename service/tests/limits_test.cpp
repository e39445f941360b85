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

// Sends the head, then up to `body_bytes` of body while reading whatever
// comes back; stops sending once the answer is complete or the server
// will take no more.
struct BodyExchange {
  std::optional<HttpResponse> response;
  std::size_t body_sent = 0;
};
BodyExchange send_with_body(std::uint16_t port, const std::string& head, std::size_t body_bytes) {
  BodyExchange result;
  const int fd = connect_loopback(port);
  if (fd < 0) return result;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string pending = head;
  const std::string chunk(64 * 1024, 'b');
  std::string raw;
  bool sending = true;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1000) < 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        raw.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // the answer is complete
    }
    if (sending && (p.revents & POLLOUT)) {
      if (pending.empty()) {
        if (result.body_sent >= body_bytes) {
          sending = false;
          continue;
        }
        pending = chunk.substr(0, std::min(chunk.size(), body_bytes - result.body_sent));
        result.body_sent += pending.size();
      }
      const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server has stopped taking the body
      }
    }
  }
  close(fd);
  result.body_sent -= std::min(result.body_sent, pending.size());
  result.response = parse_response(raw);
  return result;
}

TEST(ServiceLimits, RequestBodiesAreAnsweredWithoutBeingRead) {
  ServiceProcess service({});
  ASSERT_NE(service.port(), 0) << service.first_line();
  constexpr std::size_t kBody = 200u * 1024 * 1024;
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::string length = "Content-Length: " + std::to_string(kBody) + "\r\n";
  const Case cases[] = {
      {"GET", get_request("/img/1.html", service.port(), length), 413},
      {"POST", get_request("/play.php?str=x", service.port(), length, "POST"), 405},
      {"chunked POST", get_request("/play.php?str=x", service.port(), "Transfer-Encoding: chunked\r\n", "POST"), 405},
      // Past the head length libsoup takes: the service's own path.
      {"long GET", get_request("/img/1.html", service.port(), length + "X-Pad: " + std::string(70000, 'p') + "\r\n"),
       413},
  };
  for (const Case& c : cases) {
    const BodyExchange result = send_with_body(service.port(), c.head, kBody);
    ASSERT_TRUE(result.response.has_value()) << c.name;
    EXPECT_EQ(result.response->status, c.status) << c.name;
    EXPECT_EQ(result.response->header("connection"), "close") << c.name;
    // The answer came long before the body could have been read whole
    // (a service that reads bodies answers only after the last byte).
    EXPECT_LT(result.body_sent, kBody / 2) << c.name;
  }
  // A client that only sends and never reads: the service discards a
  // bounded amount and then closes, so the sending fails well before the
  // end.
  const int fd = connect_loopback(service.port());
  ASSERT_GE(fd, 0);
  const std::string head = get_request("/img/1.html", service.port(), length);
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk(1024 * 1024, 'b');
  std::size_t pushed = 0;
  for (ssize_t n; pushed < kBody && (n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;)
    pushed += static_cast<std::size_t>(n);
  close(fd);
  EXPECT_LT(pushed, 100u * 1024 * 1024) << "bytes the service took from a client that never read";

  const long peak = peak_resident_kib(service.pid());
  ASSERT_GT(peak, 0);
  if (kResidentMemoryIsTheServices) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";
  }
  EXPECT_TRUE(service.running());
}

// Heads that two HTTP readers could split differently: a reader that stops
// at the space line (or takes the first length) sees no body, while libsoup
// reads on and keeps 256 MiB. The service refuses each before any body.
TEST(ServiceLimits, HeadsThatHideABodyAreRefusedWithoutReadingIt) {
  ServiceProcess service({});
  ASSERT_NE(service.port(), 0) << service.first_line();
  constexpr std::size_t kBody = 256u * 1024 * 1024;
  const std::string length = "Content-Length: " + std::to_string(kBody) + "\r\n";
  struct Case {
    std::string name;
    std::string extra_headers;
  };
  const Case cases[] = {
      {"space line", " \r\n" + length},
      {"tab line", "\t\r\n" + length},
      {"space line, chunked", " \r\nTransfer-Encoding: chunked\r\n"},
      {"obs-fold", "X-A: b\r\n " + length},
      {"two lengths", "Content-Length: 0\r\n" + length},
      {"length and chunked", "Transfer-Encoding: chunked\r\n" + length},
      {"space line past libsoup's head size", "X-Pad: " + std::string(70000, 'p') + "\r\n \r\n" + length},
  };
  for (const Case& c : cases) {
    const BodyExchange result = send_with_body(service.port(), get_request("/img/1.html", service.port(), c.extra_headers), kBody);
    ASSERT_TRUE(result.response.has_value()) << c.name;
    EXPECT_EQ(result.response->status, 400) << c.name;
    EXPECT_LT(result.body_sent, kBody / 4) << c.name;
  }
  const auto welcome = exchange(service.port(), get_request("/img/1.html", service.port()));
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->status, 200);
  const long peak = peak_resident_kib(service.pid());
  ASSERT_GT(peak, 0);
  if (kResidentMemoryIsTheServices) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";
  }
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
  ServiceProcess service({});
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

// A file far larger than the service may hold goes out as it is read: the
// whole of it, a range deep inside it, and many at once, in little memory.
TEST(ServiceLimits, LargeMediaIsStreamedInBoundedMemory) {
  constexpr std::uint64_t kSize = 1024ull * 1024 * 1024;  // sparse: costs no disk
  constexpr std::uint64_t kMarkAt = 700ull * 1024 * 1024 + 12345;
  const std::string dir = temp_path("large-media");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    const int fd = open((dir + "/large.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ASSERT_EQ(pwrite(fd, "MARK", 4, static_cast<off_t>(kMarkAt)), 4);
    close(fd);
  }
  ServiceProcess service({"--media-dir", dir});
  ASSERT_NE(service.port(), 0) << service.first_line();

  const auto range = exchange(service.port(), get_request("/media/large.mp4", service.port(),
                                                           "Range: bytes=" + std::to_string(kMarkAt - 2) + "-" +
                                                               std::to_string(kMarkAt + 5) + "\r\n"));
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, std::string("\0\0MARK\0\0", 8));
  EXPECT_EQ(range->header("content-range"),
            "bytes " + std::to_string(kMarkAt - 2) + "-" + std::to_string(kMarkAt + 5) + "/" + std::to_string(kSize));

  // Eight clients reading 256 MiB each from different places, at once.
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      const std::uint64_t first = static_cast<std::uint64_t>(i) * 96 * 1024 * 1024;
      const std::uint64_t last = first + 256ull * 1024 * 1024 - 1;
      const int fd = connect_loopback(service.port());
      if (fd < 0) return;
      const std::string request = get_request("/media/large.mp4", service.port(),
                                              "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "\r\n");
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::uint64_t got = 0;
      char buf[65536];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::uint64_t>(n);
      close(fd);
      if (got > last - first + 1) ++whole;  // the head and every byte of the range
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(whole.load(), 8);
  const long peak = peak_resident_kib(service.pid());
  ASSERT_GT(peak, 0);
  if (kResidentMemoryIsTheServices) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";
  }
  std::filesystem::remove_all(dir);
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
