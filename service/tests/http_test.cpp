// Tests against the real kada-vod-service process over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "http_client.hpp"

namespace kada::test {
namespace {

// Forty hex digits, the length of a hex BitTorrent info hash, so the magnet links built from it
// carry a well-formed btih value.
const std::string kHash40 = "0123456789abcdef0123456789abcdef01234567";
// Thirty-two hex digits in upper case, used as the hash field of the ed2k links below.
const std::string kEd2kHash = "0123456789ABCDEF0123456789ABCDEF";

// Returns the whole file as bytes. If the file cannot be opened, nothing is copied and the result
// is empty, which the range test then catches with its size check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// All tests in this fixture talk to one service process over loopback. Its state carries from one
// test to the next, so a test that kills it also fails every later test in the suite.
class ServiceHttpTest : public testing::Test {
 protected:
  // Started once for the whole suite with the test media folder, not once per test, so each test
  // pays no start-up cost.
  static void SetUpTestSuite() {
    service_ = new ServiceProcess({"--media-dir", KADA_MEDIA_DIR});
  }
  // The suite owns the raw pointer. Resetting it to null keeps a later suite from reaching a freed
  // object.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    // A port of 0 means the process never reported a listening port. The assertion in SetUp stops
    // the test body, and the message carries the process's first output line to show why.
    ASSERT_NE(service_->port(), 0) << "service did not start; first line: " << service_->first_line();
  }
  // Checked after every test, so a crash is blamed on the test that caused it rather than on the
  // next one.
  void TearDown() override { EXPECT_TRUE(service_->running()) << "the service died"; }

  static std::uint16_t port() { return service_->port(); }
  // Builds the request for the suite's port with any extra header lines, sends it on a new
  // connection and returns the parsed answer. An empty optional means no HTTP answer came back.
  static std::optional<HttpResponse> get(std::string_view target, std::string_view headers = {}) {
    return exchange(port(), get_request(target, port(), headers));
  }
  // A plain request that must always work; used after each bad one.
  static void expect_still_serving() {
    // The welcome page is the request every bad case is checked against: status 200 and page kind
    // "welcome".
    const auto welcome = get("/img/1.html");
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(welcome->status, 200);
    EXPECT_EQ(page_kind(welcome->body), "welcome");
  }

  static ServiceProcess* service_;
};
ServiceProcess* ServiceHttpTest::service_ = nullptr;

// Each case gives a target, the expected status, the page kind and a piece of text the body must
// contain. Together the cases cover every link kind, malformed percent escapes and links far past
// libsoup's head limit.
TEST_F(ServiceHttpTest, EachLinkGetsTheRightKindOfPage) {
  struct Case {
    std::string target;
    int status;
    std::string kind;
    std::string shows;
  };
  // Around libsoup's 64 KiB head limit, and far past it: the service reads
  // such requests itself.
  const std::string long_link = "http://a.com/" + std::string(60000, 'z');
  // 65536 characters after the prefix, so this head is just past 64 KiB. The 60000 one stays below
  // it, and the 100000 one is well beyond it.
  const std::string at_limit_link = "http://a.com/" + std::string(64 * 1024, 'z');
  const std::string too_long_link = "http://a.com/" + std::string(100000, 'z');
  const std::string long_media = "http://a.com/" + std::string(200000, 'm') + ".mp4?a=1&b=%22";
  // About 1 MiB of link, ending in percent escapes. The case below expects the full link in the
  // href even though the visible text is cut short.
  const std::string one_mb_link = "http://a.com/" + std::string(1024 * 1024, 'a') + "%E4%B8%AD%E6%96%87";
  // Worked example for long_media: dropping its last 6 characters removes "&b=%22", and the
  // expected src puts back "&amp;b=%22". The ampersand is escaped for HTML, while %22 stays as
  // typed.
  const Case cases[] = {
      {"/play.php?str=http://a.com/v.mp4", 200, "media", "<video src=\"http://a.com/v.mp4\""},
      {"/play.php?str=http://a.com/my%20movie.webm", 200, "media", "src=\"http://a.com/my%20movie.webm\""},
      {"/play.php?str=http://a.com/v.mp4?a=1&b=2", 200, "media", "src=\"http://a.com/v.mp4?a=1&amp;b=2\""},
      {"/play.php?str=http://a.com/v.mp4#t=10", 200, "media", "src=\"http://a.com/v.mp4#t=10\""},
      {"/play.php?str=http://a.com/%E7%94%B5%E5%BD%B1.ogv", 200, "media", "正在播放：电影.ogv"},
      {"/play.php?str=thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg==", 200, "media",
       "src=\"http://example.com/a.mp4\""},
      {"/play.php?str=magnet:?xt=urn:btih:" + kHash40 + "&dn=A%20%26%20B&xl=2048&tr=udp://t.org:80", 200, "torrent-consent",
       "A &amp; B"},
      {"/play.php?str=ed2k://|file|%E4%B8%AD%E6%96%87.avi|1024|" + kEd2kHash + "|/", 200, "ed2k", "中文.avi"},
      {"/play.php?str=http://a.com/page.html", 200, "web-page", "http://a.com/page.html"},
      {"/play.php?str=%E4%BD%A0%E5%A5%BD", 200, "not-a-link", "你好"},
      {"/play.php?str=hello", 200, "not-a-link", "hello"},
      // A '%' that starts no escape: libsoup would refuse the target with a
      // bare 400; the link is shown, and played, as typed.
      {"/play.php?str=http://a.com/100%.mp4", 200, "media", "<video src=\"http://a.com/100%.mp4\""},
      {"/play.php?str=http://a.com/a%zz.mp4", 200, "media", "<video src=\"http://a.com/a%zz.mp4\""},
      {"/play.php?str=%", 200, "not-a-link", "<p class=\"link\">%</p>"},
      {"/play.php?str=%%41", 200, "not-a-link", "<p class=\"link\">%%41</p>"},
      {"/play.php?str=%E4%B8%AD%20100%", 200, "not-a-link", "<p class=\"link\">中 100%</p>"},
      {"/media/100%.webm", 404, "not-found", "/media/100%.webm"},
      {"/play.php?str=", 200, "empty", "链接是空的"},
      {"/play.php?str=" + long_link, 200, "web-page", long_link},
      {"/play.php?str=" + at_limit_link, 200, "web-page", at_limit_link},
      {"/play.php?str=" + too_long_link, 200, "web-page", too_long_link},
      {"/play.php?str=" + long_media, 200, "media", "<video src=\"" + long_media.substr(0, long_media.size() - 6) + "&amp;b=%22\""},
      // Shown only in part; the link to open the page carries all of it.
      {"/play.php?str=" + one_mb_link, 200, "web-page", "href=\"" + one_mb_link + "\""},
      {"/play.php?str=" + too_long_link + "&str=x", 200, "web-page", too_long_link + "&amp;str=x"},
      {"/play.php?x=" + too_long_link, 400, "missing-link", ""},
      {"/" + std::string(100000, 'p'), 404, "not-found", ""},
  };
  // Only the first 100 characters of a target go into failure messages, because some targets are a
  // megabyte long.
  for (const Case& c : cases) {
    const std::string what = c.target.substr(0, 100);
    const auto response = get(c.target);
    ASSERT_TRUE(response.has_value()) << what;
    EXPECT_EQ(response->status, c.status) << what;
    EXPECT_EQ(page_kind(response->body), c.kind) << what;
    // A containment check, not a whole-body comparison. The page can change around the expected
    // fragment without breaking the case.
    EXPECT_TRUE(response->body.find(c.shows) != std::string::npos) << what << " lacks " << c.shows.substr(0, 100);
    // Every answer, including the 400 and 404 pages, must be UTF-8 HTML whose policy starts from
    // default-src 'none'.
    EXPECT_EQ(response->header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(response->header("content-security-policy").find("default-src 'none'"), std::string::npos) << what;
  }
}

// Covers both the short route and a 100000-character link that is past libsoup's limit.
TEST_F(ServiceHttpTest, NoConnectionIsKeptAlive) {
  // The web view would send its next link on a kept-alive connection, which
  // libsoup reads without the service looking at its length first.
  const std::string targets[] = {"/img/1.html", "/play.php?str=http://a.com/" + std::string(100000, 'k')};
  for (const std::string& target : targets) {
    // Built by hand with nothing but a Host header. HTTP/1.1 defaults to keep-alive, so any
    // "close" in the answer must come from the service.
    const auto response = exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port()) + "\r\n\r\n");
    ASSERT_TRUE(response.has_value()) << target.substr(0, 40);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("connection"), "close") << target.substr(0, 40);
  }
}

// For each case the plain and the padded request must give identical results. The padding is one
// header line of about 200 KB, which pushes the head past libsoup's limit onto the service's own
// reader.
TEST_F(ServiceHttpTest, LongHeadsAreAnsweredLikeShortOnes) {
  // The same request, with and without a header that pushes it past what
  // libsoup reads: status, page and headers must not depend on the route.
  const std::string padding = "X-Padding: " + std::string(200000, 'p') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string padded;
  };
  // Written in mixed case, so both routes must treat the host name the same way regardless of
  // letter case.
  const std::string host = "Host: LocalHost:" + std::to_string(port()) + "\r\n";
  // In the HTTP/1.0 case, padding.substr drops the trailing "\r\n", so the padded request also
  // uses bare line feeds throughout.
  const Case cases[] = {
      {"welcome on the sent host", "GET /img/1.html HTTP/1.1\r\n" + host + "\r\n",
       "GET /img/1.html HTTP/1.1\r\n" + host + padding + "\r\n"},
      {"HTTP/1.0 with bare line feeds", "GET /play.php?str=http://a.com/v.webm HTTP/1.0\n\n",
       "GET /play.php?str=http://a.com/v.webm HTTP/1.0\n" + padding.substr(0, padding.size() - 2) + "\n\n"},
      {"HEAD", get_request("/play.php?str=magnet:?xt=urn:btih:" + kHash40, port(), {}, "HEAD"),
       get_request("/play.php?str=magnet:?xt=urn:btih:" + kHash40, port(), padding, "HEAD")},
      {"POST", get_request("/play.php?str=x", port(), "Content-Length: 0\r\n", "POST"),
       get_request("/play.php?str=x", port(), "Content-Length: 0\r\n" + padding, "POST")},
      {"script", get_request("/img/play.js", port()), get_request("/img/play.js", port(), padding)},
      {"media", get_request("/media/sample.ogv", port()), get_request("/media/sample.ogv", port(), padding)},
      {"lone %", get_request("/play.php?str=http://a.com/100%.mp4", port()),
       get_request("/play.php?str=http://a.com/100%.mp4", port(), padding)},
      {"absolute target", "GET http://127.0.0.1/play.php?str=rtmp://a.com/x HTTP/1.1\r\n" + host + "\r\n",
       "GET http://127.0.0.1/play.php?str=rtmp://a.com/x HTTP/1.1\r\n" + host + padding + "\r\n"},
      {"another site's name", "GET /img/1.html HTTP/1.1\r\nHost: vod.example:1234\r\n\r\n",
       "GET /img/1.html HTTP/1.1\r\nHost: vod.example:1234\r\n" + padding + "\r\n"},
  };
  // Each request goes out on its own connection, and the padded answer is compared against the
  // plain one rather than against fixed values.
  for (const Case& c : cases) {
    const auto plain = exchange(port(), c.request);
    const auto padded = exchange(port(), c.padded);
    ASSERT_TRUE(plain.has_value()) << c.name;
    ASSERT_TRUE(padded.has_value()) << c.name;
    EXPECT_EQ(padded->status, plain->status) << c.name;
    // Uses EXPECT_TRUE with == rather than EXPECT_EQ, so a failure does not print two bodies that
    // may be hundreds of kilobytes long.
    EXPECT_TRUE(padded->body == plain->body) << c.name;
    // The listed headers are the ones whose values must not depend on which reader handled the
    // head.
    for (const char* header : {"content-type", "content-length", "content-security-policy", "cache-control",
                               "x-content-type-options", "referrer-policy", "allow", "accept-ranges", "server",
                               "connection"})
      EXPECT_EQ(padded->header(header), plain->header(header)) << c.name << ": " << header;
  }
}

// Runs once below libsoup's limit (a 20-character link) and once far above it (300000 characters).
TEST_F(ServiceHttpTest, AHeadSentInPiecesIsWaitedFor) {
  // Both below and above libsoup's limit, the head arrives in parts with
  // the connection idle in between; the answer comes once it is complete.
  for (const std::size_t length : {std::size_t{20}, std::size_t{300000}}) {
    const std::string link = "http://a.com/" + std::string(length, 'q');
    const std::string request = get_request("/play.php?str=" + link, port());
    // Splits the request into three pieces. Example for a 100-byte request: bytes 0–9, then 10–59
    // (size/2 = 50 bytes), then 60–99. The first cut falls inside the request line.
    const std::vector<std::string_view> pieces = {std::string_view(request).substr(0, 10),
                                                  std::string_view(request).substr(10, request.size() / 2),
                                                  std::string_view(request).substr(10 + request.size() / 2)};
    const auto response = exchange_in_pieces(port(), pieces);
    ASSERT_TRUE(response.has_value()) << length;
    EXPECT_EQ(response->status, 200) << length;
    // The body must name the whole link. An answer given to a partial head would show a truncated
    // link or no link at all.
    EXPECT_NE(response->body.find(link), std::string::npos) << length;
  }
}

// Each case pairs a link containing markup with the escaped text the page must show instead.
TEST_F(ServiceHttpTest, ScriptInTheLinkIsShownAsText) {
  struct Case {
    std::string target;
    std::string shows;
  };
  const Case cases[] = {
      {"/play.php?str=<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"/play.php?str=%3Cscript%3Ealert(1)%3C/script%3E", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"/play.php?str=magnet:?dn=%3Cscript%3E&xt=urn:btih:%3Cscript%3E", "<dd>&lt;script&gt;"},
      // In the player the link is an attribute: the quote must not close it.
      {"/play.php?str=http://a.com/v.mp4?%22%3E%3Cscript%3Ealert(1)%3C/script%3E",
       "src=\"http://a.com/v.mp4?%22%3E%3Cscript%3Ealert(1)%3C/script%3E\""},
      {"/play.php?str=http://a.com/v.mp4?\"><script>alert(1)</script>",
       "src=\"http://a.com/v.mp4?%22%3E%3Cscript%3Ealert(1)%3C/script%3E\""},
  };
  // The page's own script tag is legitimate. It is removed once, its first occurrence only, before
  // checking that no other "<script" remains in the body.
  const std::string own_script = "<script src=\"/img/play.js\"></script>";
  for (const Case& c : cases) {
    const auto response = get(c.target);
    ASSERT_TRUE(response.has_value()) << c.target;
    std::string body = response->body;
    // Works on a copy of the body, so the later check for c.shows still sees the unmodified
    // response.
    if (const std::size_t at = body.find(own_script); at != std::string::npos) body.erase(at, own_script.size());
    EXPECT_EQ(body.find("<script"), std::string::npos) << c.target;
    // The last two cases expect the same src. A raw quote and raw angle brackets end up
    // percent-encoded in the attribute, just like the already-encoded form.
    EXPECT_NE(response->body.find(c.shows), std::string::npos) << c.target;
    EXPECT_NE(response->header("content-security-policy").find("default-src 'none'"), std::string::npos);
  }
}

// Every case must still get an HTTP answer with a status and page kind. The welcome page is then
// requested to show the process is still serving.
TEST_F(ServiceHttpTest, MalformedRequestsGetAClearAnswerAndTheServiceKeepsServing) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string kind;
  };
  // 20 MiB of one character, which puts both the request line and a single header past the size at
  // which the service answers 414.
  const std::string twenty_mb(20 * 1024 * 1024, 'a');
  const Case cases[] = {
      {"missing str", get_request("/play.php", port()), 400, "missing-link"},
      {"str absent from the query", get_request("/play.php?x=1", port()), 400, "missing-link"},
      {"bad thunder payload", get_request("/play.php?str=thunder://!!!", port()), 400, "bad-wrapper"},
      {"thunder without AA..ZZ", get_request("/play.php?str=thunder://aHR0cDovL2EuY29tL3YubXA0", port()), 400,
       "bad-wrapper"},

      {"20 MB request line", get_request("/play.php?str=http://a.com/" + twenty_mb, port()), 414, "too-large"},
      {"20 MB of headers", get_request("/img/1.html", port(), "X-Big: " + twenty_mb + "\r\n"), 414, "too-large"},
      {"long request line without target", "GET" + std::string(100000, ' ') + "\r\n\r\n", 400, "bad-request"},
      {"long garbage", std::string(100000, '\x16') + "\r\n\r\n", 400, "bad-request"},
      {"long request, header without colon", get_request("/play.php?str=" + std::string(100000, 'a'), port(),
                                                         "no colon\r\n"), 400, "bad-request"},
      {"request line without target", "GET\r\n\r\n", 400, "bad-request"},
      {"not HTTP at all", "\x16\x03\x01 hello\r\n\r\n", 400, "bad-request"},
      {"HTTP/2.0", "GET /img/1.html HTTP/2.0\r\n\r\n", 400, "bad-request"},
      {"POST", get_request("/play.php?str=x", port(), "Content-Length: 0\r\n", "POST"), 405, "method-not-allowed"},
      {"unknown path", get_request("/admin/../etc/passwd", port()), 404, "not-found"},
  };
  // Each bad request uses its own connection. expect_still_serving runs after every case, so a
  // crash is tied to the case that caused it.
  for (const Case& c : cases) {
    const auto response = exchange(port(), c.request);
    ASSERT_TRUE(response.has_value()) << c.name << ": no HTTP answer";
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(page_kind(response->body), c.kind) << c.name;
    expect_still_serving();
  }
}

// The player page loads /img/play.js. The page's policy must allow scripts from 'self', and the
// script itself must be served as JavaScript.
TEST_F(ServiceHttpTest, ThePlayersScriptIsServedAndAllowedByThePolicy) {
  const auto page = get("/play.php?str=http://a.com/v.webm");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->body.find("<script src=\"/img/play.js\"></script>"), std::string::npos);
  EXPECT_NE(page->header("content-security-policy").find("script-src 'self'"), std::string::npos);
  const auto script = get("/img/play.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script->body.find("video.play()"), std::string::npos);
}

// The player asks why a video failed; the service asks the video's server.
TEST_F(ServiceHttpTest, TheProbeSaysWhatAVideoAddressAnswers) {
  const std::string self = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port());
  struct Case {
    std::string query;
    std::string json;
  };
  // The first case expects status 206: the probe's request to the service's own media route got a
  // partial answer, which is reported with reason "format".
  const Case cases[] = {
      {"url=" + self + "%2Fmedia%2Fsample.webm", R"({"reason":"format","status":206})"},
      {"url=" + self + "%2Fmedia%2Fnone.webm", R"({"reason":"not-found","status":404})"},
      {"url=" + self + "%2Fmedia%2F100%25.webm", R"({"reason":"not-found","status":404})"},
      // Port 9 on loopback: nothing listens there.
      {"url=http%3A%2F%2F127.0.0.1%3A9%2Fv.mp4", R"({"reason":"no-answer"})"},
      {"url=file%3A%2F%2F%2Fetc%2Fpasswd", R"({"reason":"unknown"})"},
      {"", R"({"reason":"unknown"})"},
  };
  for (const Case& c : cases) {
    // Sec-Fetch-Site: same-origin marks the probe as coming from the service's own page. Only such
    // requests make the service contact the address.
    const auto response = get("/probe?" + c.query, "Sec-Fetch-Site: same-origin\r\n");
    ASSERT_TRUE(response.has_value()) << c.query;
    EXPECT_EQ(response->status, 200) << c.query;
    EXPECT_EQ(response->body, c.json) << c.query;
    EXPECT_EQ(response->header("content-type"), "application/json; charset=utf-8");
  }
  // Asked by anyone but our own page, the service asks no address at all: a
  // recorder on loopback sees no request.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Zero-initialised, so sin_port is 0 and bind picks a free port. getsockname then reads that
  // port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string other = "url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(ntohs(addr.sin_port)) + "%2Fv.mp4";
  // Covers a missing header, cross-site, same-site and none. Each must get the "unknown" answer
  // without any connection being made.
  for (const std::string headers : {"", "Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
                                    "Sec-Fetch-Site: none\r\n"}) {
    const auto response = get("/probe?" + other, headers);
    ASSERT_TRUE(response.has_value()) << headers;
    EXPECT_EQ(response->body, R"({"reason":"unknown"})") << headers;
  }
  // A probe that was made would have connected before its answer came.
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // The socket is non-blocking, so accept4 returns a negative value at once when nothing is
  // queued. Every probe answer has already arrived, so any probe connection would already be in
  // the queue.
  EXPECT_LT(accepted, 0) << "the service asked the address for a page that was not its own";
  if (accepted >= 0) close(accepted);
  close(listener);
  const auto page = get("/play.php?str=http://a.com/v.webm");
  ASSERT_TRUE(page.has_value());
  // connect-src 'self' is what lets the player page's script call /probe on the service.
  EXPECT_NE(page->header("content-security-policy").find("connect-src 'self'"), std::string::npos);
}

// %FF and %FE are not valid UTF-8, and %C0%AF is an overlong form. None of these raw bytes may
// reach the page.
TEST_F(ServiceHttpTest, InvalidUtf8IsShownWithReplacementCharacters) {
  const auto response = get("/play.php?str=%FF%FEabc%C0%AF");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  // Expects two replacement characters, one for each bad leading byte, followed directly by abc.
  EXPECT_NE(response->body.find("\xEF\xBF\xBD\xEF\xBF\xBD" "abc"), std::string::npos);
  EXPECT_EQ(response->body.find('\xFF'), std::string::npos);
  EXPECT_EQ(response->body.find('\xC0'), std::string::npos);
}

TEST_F(ServiceHttpTest, WelcomePageNamesTheSampleOnTheRequestedHost) {
  const auto own = get("/img/1.html");
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->body.find("http://127.0.0.1:" + std::to_string(port()) + "/media/sample.webm"), std::string::npos);

  const std::string localhost = "localhost:" + std::to_string(port());
  const auto other = exchange(port(), "GET /img/1.html HTTP/1.1\r\nHost: " + localhost + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->body.find("http://" + localhost + "/media/sample.webm"), std::string::npos);

  // HTTP/1.0 without Host: the listen address stands in.
  const auto none = exchange(port(), "GET /img/1.html HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 200);
  EXPECT_NE(none->body.find("http://127.0.0.1:" + std::to_string(port()) + "/media/sample.webm"), std::string::npos);
}

// Another site can make the browser send requests here, and by DNS
// rebinding make its own name point at this service; such requests carry
// that name and are turned away before anything is done for them.
TEST_F(ServiceHttpTest, OnlyTheServicesOwnNamesAreAnswered) {
  const std::string p = std::to_string(port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LOCALHOST:" + p, 200},
      {"[::1]:" + p, 200},
      {"evil.example:" + p, 421},  // rebound to 127.0.0.1
      {"evil.example", 421},
      {"127.0.0.1", 421},
      {"127.0.0.1:1" + p, 421},
      {"localhost.:" + p, 421},
      {"127.0.0.2:" + p, 421},
      {"a\"b<c", 421},
  };
  // The host check is run on every route: the welcome page, the player, media and the script.
  for (const std::string target : {"/img/1.html", "/play.php?str=http://a.com/v.webm", "/media/sample.webm",
                                   "/img/play.js"}) {
    for (const Case& c : cases) {
      const auto response =
          exchange(port(), "GET " + target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(response.has_value()) << target << " " << c.host;
      EXPECT_EQ(response->status, c.status) << target << " " << c.host;
      if (c.status != 421) continue;
      EXPECT_EQ(page_kind(response->body), "wrong-host") << c.host;
      EXPECT_NE(response->body.find("http://127.0.0.1:" + p + "/"), std::string::npos);
      EXPECT_EQ(response->body.find("a\"b<c"), std::string::npos);
      EXPECT_NE(response->header("content-security-policy").find("default-src 'none'"), std::string::npos);
    }
  }
}

// No answer lets a script of another origin read it: no CORS permission,
// whatever the request asks, preflight included.
TEST_F(ServiceHttpTest, NoAnswerGrantsAnotherOriginAccess) {
  // An Origin from another site plus a preflight-style request header, sent on several routes,
  // including an OPTIONS request and an unknown path.
  const std::string ask = "Origin: http://evil.example\r\nAccess-Control-Request-Method: GET\r\n";
  for (const std::string& request :
       {get_request("/img/1.html", port(), ask), get_request("/media/sample.webm", port(), ask + "Range: bytes=0-9\r\n"),
        get_request("/play.php?str=http://a.com/v.webm", port(), ask), get_request("/img/1.html", port(), ask, "OPTIONS"),
        get_request("/nope", port(), ask)}) {
    const auto response = exchange(port(), request);
    ASSERT_TRUE(response.has_value()) << request;
    // Every header in the answer is checked, so no access-control header of any kind may appear.
    for (const auto& [name, value] : response->headers)
      EXPECT_FALSE(name.starts_with("access-control-")) << request << ": " << name << ": " << value;
  }
}

// The body must be empty, but content-length must not be "0", meaning the header still gives the
// size a GET would receive.
TEST_F(ServiceHttpTest, HeadAnswersWithoutABody) {
  const auto response = exchange(port(), get_request("/img/1.html", port(), {}, "HEAD"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  EXPECT_NE(response->header("content-length"), "0");
}

// The file is read from disk, so every range answer can be compared byte for byte with the
// matching substring.
TEST_F(ServiceHttpTest, MediaSupportsSingleByteRanges) {
  const std::string file = read_file(std::string(KADA_MEDIA_DIR) + "/sample.webm");
  // More than 1000 bytes guarantees that bytes=0-99, bytes=100- and bytes=-16 all fall inside the
  // file.
  ASSERT_GT(file.size(), 1000u);
  const std::string size = std::to_string(file.size());
  struct Case {
    std::string range;  // "" for none
    int status;
    std::size_t first, length;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, 0, file.size(), ""},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/" + size},
      {"bytes=100-", 206, 100, file.size() - 100, "bytes 100-" + std::to_string(file.size() - 1) + "/" + size},
      {"bytes=-16", 206, file.size() - 16, 16,
       "bytes " + std::to_string(file.size() - 16) + "-" + std::to_string(file.size() - 1) + "/" + size},
      {"bytes=" + size + "-", 416, 0, 0, "bytes */" + size},
      {"bytes=0-1,5-6", 200, 0, file.size(), ""},  // lists are not served as ranges
  };
  for (const Case& c : cases) {
    // An empty range string means no Range header is sent, which gives the plain 200 case.
    const std::string headers = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
    const auto response = get("/media/sample.webm", headers);
    ASSERT_TRUE(response.has_value()) << c.range;
    EXPECT_EQ(response->status, c.status) << c.range;
    EXPECT_EQ(response->header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(response->header("accept-ranges"), "bytes");
    // accept-ranges must be present even on 416. Only non-416 answers carry the media type and
    // file bytes.
    if (c.status != 416) {
      EXPECT_EQ(response->header("content-type"), "video/webm");
      EXPECT_TRUE(response->body == file.substr(c.first, c.length)) << c.range << ": wrong bytes";
    } else {
      // Like every other answer, a page that says why.
      EXPECT_EQ(response->header("content-type"), "text/html; charset=utf-8");
      // The 416 page must include the file's byte count, so the reader can see how far off the
      // requested range was.
      EXPECT_NE(response->body.find("请求的范围超出了文件"), std::string::npos) << response->body;
      EXPECT_NE(response->body.find(size + " 字节"), std::string::npos) << response->body;
    }
  }
  // The Ogg sample is served with its own media type. Its first 4 bytes are the Ogg capture
  // pattern "OggS".
  const auto ogv = get("/media/sample.ogv", "Range: bytes=0-3\r\n");
  ASSERT_TRUE(ogv.has_value());
  EXPECT_EQ(ogv->status, 206);
  EXPECT_EQ(ogv->header("content-type"), "video/ogg");
  EXPECT_EQ(ogv->body, "OggS");
}

// Covers an encoded slash, a dot file, an empty name and encoded dots. All of them must give 404,
// the same as a file that does not exist.
TEST_F(ServiceHttpTest, MediaOutsideTheFolderIsNotFound) {
  for (const char* target : {"/media/missing.webm", "/media/..%2Fsrc%2Fmain.cpp", "/media/.hidden", "/media/",
                             "/media/%2E%2E/CMakeLists.txt"}) {
    const auto response = get(target);
    ASSERT_TRUE(response.has_value()) << target;
    EXPECT_EQ(response->status, 404) << target;
  }
}

// Uses its own process with a log file, unlinked first so only this run's lines are in it. Each
// handled request must be logged as the raw "GET target HTTP/1.1", with percent escapes left as
// sent.
TEST(ServiceLog, HoldsOneLinePerRequestAsReceived) {
  const std::string log_path = temp_path("log");
  unlink(log_path.c_str());
  ServiceProcess service({"--log", log_path, "--media-dir", KADA_MEDIA_DIR});
  ASSERT_NE(service.port(), 0) << service.first_line();
  const std::vector<std::string> targets = {
      "/img/1.html",
      "/play.php?str=http://a.com/v.mp4?a=1&b=2",
      "/play.php?str=%E4%B8%AD%E6%96%87%20x",
      "/play.php?str=magnet:?xt=urn:btih:" + kHash40 + "&dn=x",
      "/nowhere",
      "/play.php?str=%zz",
      // Past libsoup's limit: read and logged by the service itself.
      "/play.php?str=http://a.com/" + std::string(100000, 'z') + "%E4%B8%AD?a=1&b=2",
  };
  std::vector<std::string> expected;
  for (const std::string& target : targets) {
    // The answer is awaited before the next request, so the log lines appear in the order of the
    // expected vector.
    ASSERT_TRUE(exchange(service.port(), get_request(target, service.port())).has_value());
    expected.push_back("GET " + target + " HTTP/1.1");
  }
  // Requests refused before any handler sees them, by libsoup or by the
  // service, get their line too, with control bytes and bytes outside
  // ASCII escaped.
  struct Refused {
    std::string request;
    std::string line;
  };
  // The first request passes an explicit length of 38, so the NUL byte inside the header value is
  // kept. Construction from a plain char pointer would stop at that NUL.
  const Refused refused[] = {
      {std::string("GET /img/1.html HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 38), "GET /img/1.html HTTP/1.1"},
      {"\x1b]0;owned\x07\x1b[2JGET / HTTP/1.1\r\n\r\n", "\\x1B]0;owned\\x07\\x1B[2JGET / HTTP/1.1"},
      {"GET /\xE4\xB8\xAD\\ HTTP/1.1\r\n\r\n", "GET /\\xE4\\xB8\\xAD\\x5C HTTP/1.1"},
      {"GET /img/1.html HTTP/2.0\r\n\r\n", "GET /img/1.html HTTP/2.0"},
      {"GET /img/1.html\r\n\r\n", "GET /img/1.html"},
  };
  for (const Refused& r : refused) {
    const auto response = exchange(service.port(), r.request);
    ASSERT_TRUE(response.has_value()) << r.line;
    EXPECT_EQ(response->status, 400) << r.line;
    expected.push_back(r.line);
  }
  // A 17 MiB header is past the 16 MiB (16777216-byte) read limit. The log gets a placeholder line
  // instead of the head.
  ASSERT_TRUE(exchange(service.port(), get_request("/img/1.html", service.port(),
                                                   "X-Big: " + std::string(17 * 1024 * 1024, 'b') + "\r\n"))
                  .has_value());
  expected.push_back("- (request line and headers over 16777216 bytes, not read) HTTP/1.1");

  // Lines are written as each head arrives; give the last a moment.
  std::vector<std::string> lines;
  // Polls up to 200 times at 10 ms intervals, about 2 s in total. It stops as soon as the log has
  // as many lines as expected.
  for (int i = 0; i < 200 && (lines = read_lines(log_path)).size() < expected.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(service.running());
  unlink(log_path.c_str());
}

// Each bad argument must exit with code 2, and its message must name the problem and mention
// --help. --help itself exits with 0 and lists the three options.
TEST(ServiceCommandLine, ExplainsBadArgumentsAndExitsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--listen", "nowhere"}, "ADDRESS:PORT"},
      {{"--listen"}, "needs a value"},
      {{"--bogus"}, "unknown argument"},
      {{"--media-dir", "/nonexistent/kada"}, "not a directory"},
      {{"--log", "/nonexistent/dir/x.log"}, "cannot open log file"},
  };
  for (const Case& c : cases) {
    const RunResult run = run_service(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args[0];
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args[0] << " said: " << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos);
  }
  const RunResult help = run_service({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--listen", "--log", "--media-dir"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The first process holds the port. A second process asked to listen on the same address must exit
// with code 1 and say "cannot listen".
TEST(ServiceCommandLine, ReportsAPortThatIsTaken) {
  ServiceProcess first({});
  ASSERT_NE(first.port(), 0);
  const RunResult second = run_service({"--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("cannot listen"), std::string::npos) << second.err;
}

}  // namespace
}  // namespace kada::test
