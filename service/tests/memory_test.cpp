// The service's memory while clients send bodies it never asked for and
// read large media: the answers, and the service's peak resident memory.
// A binary of its own: the bounds on memory hold only where the service is
// built without the sanitizers (whose own memory is most of it there), so
// the test command runs these in both builds and the rest of the service's
// client tests under the sanitizers alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "http_client.hpp"

namespace kada::test {
namespace {

using Clock = std::chrono::steady_clock;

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

TEST(ServiceMemory, RequestBodiesAreAnsweredWithoutBeingRead) {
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
TEST(ServiceMemory, HeadsThatHideABodyAreRefusedWithoutReadingIt) {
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

// A file far larger than the service may hold goes out as it is read: the
// whole of it, a range deep inside it, and many at once, in little memory.
TEST(ServiceMemory, LargeMediaIsStreamedInBoundedMemory) {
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

}  // namespace
}  // namespace kada::test
