// ftp links against a loopback FTP server of the test's own (pyftpdlib):
// the play page, ranges from the stream, logins, folders, and the ways an
// FTP server fails. Real service, loopback only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// Bytes that differ at every offset, so a range from the wrong place shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

class FtpServer {
 public:
  explicit FtpServer(const std::string& root) : connections_(root + ".connections") {
    std::filesystem::remove(connections_);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      const std::string script = std::string(KADA_SERVICE_TESTS_DIR) + "/ftp_server.py";
      execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), connections_.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && line.find('\n') == std::string::npos && poll(&p, 1, 200) >= 0) {
      char c;
      if ((p.revents & POLLIN) && read(out[0], &c, 1) == 1) line += c;
      else if (p.revents & POLLHUP) break;
    }
    close(out[0]);
    if (line.starts_with("port ")) port_ = std::atoi(line.c_str() + 5);
  }
  ~FtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Connections the server has taken so far.
  std::size_t connections() const { return read_lines(connections_).size(); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string connections_;
};

class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_path("ftp-root");
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ + "/private");
    std::filesystem::create_directories(root_ + "/videos");
    write(root_ + "/movie.webm", movie_);
    write(root_ + "/private/home.webm", movie_);
    write(root_ + "/stall.webm", movie_);
    std::filesystem::copy_file(std::string(KADA_MEDIA_DIR) + "/sample.webm", root_ + "/videos/a clip.webm");
    std::filesystem::copy_file(std::string(KADA_MEDIA_DIR) + "/sample.ogv", root_ + "/videos/b.ogv");
    write(root_ + "/videos/notes.txt", "not a video");
    ftp_ = std::make_unique<FtpServer>(root_);
    ASSERT_NE(ftp_->port(), 0) << "the FTP server did not start (python3-pyftpdlib)";
    log_ = temp_path("ftp-log");
    std::filesystem::remove(log_);
    service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"--log", log_, "--fetch-timeout", "3"});
    ASSERT_NE(service_->port(), 0) << service_->first_line();
  }
  void TearDown() override {
    service_.reset();
    ftp_.reset();
    std::filesystem::remove_all(root_);
  }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string ftp(const std::string& path, const std::string& login = {}) const {
    return "ftp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(ftp_->port()) + path;
  }
  std::optional<HttpResponse> get(const std::string& target, const std::string& extra = {}) const {
    return exchange(service_->port(), get_request(target, service_->port(), extra));
  }
  // The program's own load of a play page: the engine says no site is
  // behind it.
  std::optional<HttpResponse> play(const std::string& target) const { return get(target, "Sec-Fetch-Site: none\r\n"); }
  // The /stream/ID of a play page, or "".
  static std::string stream_of(const HttpResponse& page) {
    const std::size_t at = page.body.find("<video src=\"/stream/");
    if (at == std::string::npos) return {};
    const std::size_t start = at + 12;
    return page.body.substr(start, page.body.find('"', start) - start);
  }

  const std::string movie_ = pattern(3 * 1024 * 1024 + 77);
  std::string root_, log_;
  std::unique_ptr<FtpServer> ftp_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(FtpTest, AFilePlaysFromItsStreamWithRangesAndSeeks) {
  const auto page = play("/play.php?str=" + ftp("/movie.webm"));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->status, 200) << page->body.substr(0, 300);
  EXPECT_EQ(page_kind(page->body), "stream");
  EXPECT_NE(page->body.find("<title>正在播放：movie.webm</title>"), std::string::npos);
  const std::string stream = stream_of(*page);
  ASSERT_EQ(stream.size(), 8u + 32u) << page->body.substr(0, 400);

  const auto whole = get(stream);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("content-type"), "video/webm");
  EXPECT_EQ(whole->header("accept-ranges"), "bytes");
  EXPECT_TRUE(whole->body == movie_) << whole->body.size() << " bytes of " << movie_.size();

  const std::string size = std::to_string(movie_.size());
  struct Case {
    std::string range;
    int status;
    std::size_t first, length;
    std::string content_range;
  };
  const std::size_t middle = movie_.size() / 2 + 3;
  const Case cases[] = {
      {"bytes=0-1", 206, 0, 2, "bytes 0-1/" + size},
      {"bytes=" + std::to_string(middle) + "-", 206, middle, movie_.size() - middle,
       "bytes " + std::to_string(middle) + "-" + std::to_string(movie_.size() - 1) + "/" + size},
      {"bytes=-1000", 206, movie_.size() - 1000, 1000,
       "bytes " + std::to_string(movie_.size() - 1000) + "-" + std::to_string(movie_.size() - 1) + "/" + size},
      {"bytes=" + size + "-", 416, 0, 0, "bytes */" + size},
  };
  for (const Case& c : cases) {
    const auto response = get(stream, "Range: " + c.range + "\r\n");
    ASSERT_TRUE(response.has_value()) << c.range;
    EXPECT_EQ(response->status, c.status) << c.range;
    EXPECT_EQ(response->header("content-range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_TRUE(response->body == movie_.substr(c.first, c.length)) << c.range;
    } else {
      EXPECT_EQ(response->header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(response->body.find("请求的范围超出了文件"), std::string::npos) << response->body;
    }
  }
}

TEST_F(FtpTest, ALoginIsUsedAndShownNowhere) {
  const auto page = play("/play.php?str=" + ftp("/home.webm", "bob:Pa55word"));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->status, 200) << page->body.substr(0, 300);
  const auto streamed = get(stream_of(*page));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_TRUE(streamed->body == movie_);

  const auto refused = play("/play.php?str=" + ftp("/home.webm", "bob:wrong"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(page_kind(refused->body), "source-failed");
  EXPECT_NE(refused->body.find("拒绝了登录"), std::string::npos) << refused->body;

  for (const auto& response : {*page, *refused}) {
    EXPECT_EQ(response.body.find("Pa55word"), std::string::npos);
    EXPECT_EQ(response.body.find("wrong"), std::string::npos);
    EXPECT_EQ(response.body.find("bob"), std::string::npos);
  }
  const auto lines = read_lines(log_);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Pa55word"), std::string::npos) << line;
    EXPECT_EQ(line.find("bob"), std::string::npos) << line;
  }
  EXPECT_NE(lines.front().find("ftp://***@127.0.0.1:"), std::string::npos) << lines.front();
}

TEST_F(FtpTest, AFolderListsItsPlayableFilesAsLinksThatPlay) {
  const auto folder = play("/play.php?str=" + ftp("/videos/"));
  ASSERT_TRUE(folder.has_value());
  ASSERT_EQ(folder->status, 200) << folder->body.substr(0, 300);
  EXPECT_EQ(page_kind(folder->body), "ftp-folder");
  EXPECT_EQ(folder->body.find("notes.txt"), std::string::npos);
  const std::string first = "/play.php?str=" + ftp("/videos/a%20clip.webm");
  EXPECT_NE(folder->body.find("href=\"" + first + "\""), std::string::npos) << folder->body;
  EXPECT_NE(folder->body.find("href=\"/play.php?str=" + ftp("/videos/b.ogv") + "\""), std::string::npos);

  const auto played = play(first);
  ASSERT_TRUE(played.has_value());
  EXPECT_EQ(page_kind(played->body), "stream");
  EXPECT_NE(played->body.find("正在播放：a clip.webm"), std::string::npos);

  // A login given with the folder plays its files, and is in none of the links.
  const auto home = play("/play.php?str=" + ftp("/", "bob:Pa55word"));
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->body.find("Pa55word"), std::string::npos);
  const auto link = play("/play.php?str=" + ftp("/home.webm"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(page_kind(link->body), "stream") << link->body.substr(0, 400);
}

TEST_F(FtpTest, FailuresAreSaidOnThePageAndOthersAreAnsweredMeanwhile) {
  const auto missing = play("/play.php?str=" + ftp("/nothing-here.webm"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(page_kind(missing->body), "source-failed");
  EXPECT_NE(missing->body.find("没有这个文件"), std::string::npos);

  // The server sends 128 KiB of the file and then nothing: the answer is
  // cut short (never complete-looking), within the fetch timeout, while
  // the service goes on answering everyone else.
  const auto page = play("/play.php?str=" + ftp("/stall.webm"));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page_kind(page->body), "stream");
  const std::string stream = stream_of(*page);
  std::optional<std::size_t> got;
  std::atomic<std::size_t> so_far{0};
  std::thread reader([&] {
    const int fd = connect_loopback(service_->port());
    const std::string request = get_request(stream, service_->port());
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t n = 0;
    char buf[65536];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) so_far = n += static_cast<std::size_t>(r);
    close(fd);
    got = n;
  });
  // Asked while the stream stands in the stall, all the server sends had.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (so_far < 128u * 1024 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(so_far, 128u * 1024) << "the stream never brought what the server sent";
  const auto welcome = get("/img/1.html");
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->status, 200);
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(*got, 128u * 1024);
  EXPECT_LT(*got, movie_.size());
  const auto status = get("/status/" + stream.substr(8));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->body.find("\"failed\""), std::string::npos) << status->body;
  EXPECT_TRUE(service_->running());
}

// A film over ftp is read for as long as it plays, far longer than any
// page takes to send: the stream outlives the connections' total timeout
// while its bytes keep coming, and a server that stalls still ends it, at
// the fetch timeout (not the connection's far longer idle timeout), with
// the reason on /status.
TEST_F(FtpTest, ASteadyStreamOutlivesTheTotalTimeoutAndAStalledOneStillEnds) {
  const std::string slow = movie_.substr(0, 1024 * 1024);
  write(root_ + "/slow.webm", slow);
  service_ = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"--fetch-timeout", "3", "--total-timeout", "2", "--idle-timeout", "60"});
  ASSERT_NE(service_->port(), 0) << service_->first_line();

  // Read to the end, or to the service closing the connection: the client
  // waits longer than the service's idle timeout.
  auto read_stream = [&](const std::string& stream) {
    const int fd = connect_loopback(service_->port());
    const timeval patient{90, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    const std::string request = get_request(stream, service_->port());
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[65536];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(r));
    close(fd);
    return got;
  };

  const auto page = play("/play.php?str=" + ftp("/slow.webm"));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page_kind(page->body), "stream") << page->body.substr(0, 400);
  const auto started = Clock::now();
  const std::string whole = read_stream(stream_of(*page));
  const auto took = Clock::now() - started;
  EXPECT_GT(took, std::chrono::seconds(3)) << "the server was not slow: this shows nothing";
  ASSERT_NE(whole.find("\r\n\r\n"), std::string::npos);
  const std::string body = whole.substr(whole.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), slow.size()) << "cut after "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(body == slow);

  const auto stalled = play("/play.php?str=" + ftp("/stall.webm"));
  ASSERT_TRUE(stalled.has_value());
  ASSERT_EQ(page_kind(stalled->body), "stream");
  const auto stalled_at = Clock::now();
  const std::string cut = read_stream(stream_of(*stalled));
  EXPECT_LT(Clock::now() - stalled_at, std::chrono::seconds(40)) << "ended by the idle timeout, not the fetch's";
  EXPECT_GT(cut.size(), 128u * 1024);
  EXPECT_LT(cut.size(), movie_.size());
  const auto status = get("/status/" + stream_of(*stalled).substr(8));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->body.find("\"failed\""), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("中途停止了响应"), std::string::npos) << status->body;
}

TEST_F(FtpTest, AnotherSitesRequestsStartNoFetch) {
  const std::size_t before = ftp_->connections();
  const std::string target = "/play.php?str=" + ftp("/movie.webm");
  // DNS rebinding: another name for 127.0.0.1.
  const auto rebound = exchange(service_->port(), "GET " + target + " HTTP/1.1\r\nHost: evil.example:" +
                                                      std::to_string(service_->port()) + "\r\n\r\n");
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(rebound->status, 421);
  // The user's browser sent here by a link or a form of another site, or
  // an engine that does not say where a request comes from: the torrent
  // path refuses that too.
  for (const std::string& headers : {std::string("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"),
                                    std::string("Sec-Fetch-Site: same-site\r\n"), std::string()}) {
    const auto navigated = get(target, headers);
    ASSERT_TRUE(navigated.has_value()) << headers;
    EXPECT_EQ(navigated->status, 403) << headers;
    EXPECT_EQ(page_kind(navigated->body), "source-failed") << headers;
    EXPECT_EQ(navigated->body.find("/stream/"), std::string::npos) << headers;
  }
  // A folder's listing is a fetch as well.
  const auto listed = get("/play.php?str=" + ftp("/videos/"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 403);
  // A connection that never comes announces nothing: a moment for one made
  // by mistake to reach the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ftp_->connections(), before);

  // The program's own load, and a click on the service's own page, do fetch.
  for (const char* site : {"none", "same-origin"}) {
    const auto own = get(target, std::string("Sec-Fetch-Site: ") + site + "\r\n");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(page_kind(own->body), "stream") << site;
  }
  EXPECT_GT(ftp_->connections(), before);
}

}  // namespace
}  // namespace kada::test
