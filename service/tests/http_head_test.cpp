/*
 * Table-driven tests for the parser of request heads and the helpers the service uses to log them.
 * find_head_end and leading_empty_lines are held to exact byte offsets. parse_request_head is held
 * to its accept or refuse decisions and the fields it fills. escape_for_log, first_line and
 * redact_userinfo are held to exact log text, and format_response_head to exact response bytes.
 */
#include "http_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kada {
namespace {

TEST(FindHeadEnd, FindsTheFirstEmptyLineWhateverTheLineEnds) {
  struct Case {
    std::string received;
    std::size_t end;
  };
  const std::size_t npos = std::string::npos;
  // Each end is the offset just past the empty line, where a body would start: 14 + 2 + 7 + 2 + 2
  // = 27 in the first case, 15 + 8 + 1 = 24 with bare line feeds, and 16 + 8 + 2 = 26 with mixed
  // endings. A trailing lone '\r' gives npos.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: a\r\n", npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", npos},
      {"GET /a\rb HTTP/1.1\r\n", npos},
      {"", npos},
  };
  // A failing case prints the text it received.
  for (const Case& c : cases) EXPECT_EQ(find_head_end(c.received), c.end) << c.received;
}

TEST(LeadingEmptyLines, CountsOnlyWholeEmptyLinesBeforeTheRequest) {
  struct Case {
    std::string received;
    std::size_t empty;
  };
  // The count is of bytes, not lines: "\n\r\n\n" is three empty lines of 1, 2 and 1 bytes, so 4. A
  // '\r' before text is not an empty line.
  const Case cases[] = {
      {"\r\n\r\n", 4},
      {"\n\r\n\n", 4},
      {"\r\n\r", 2},  // the last '\r' may be the start of one more
      {"\r\nGET / HTTP/1.1\r\n\r\n", 2},
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"\rGET", 0},
      {"", 0},
  };
  // The size is printed rather than the text, which holds only control characters.
  for (const Case& c : cases) EXPECT_EQ(leading_empty_lines(c.received), c.empty) << c.received.size();
}

TEST(ParseRequestHead, TellsWhetherABodyFollowsOrRefusesWhatLibsoupMightReadOtherwise) {
  enum Verdict { kNoBody, kBody, kRefused };
  struct Case {
    std::string headers;
    Verdict verdict;
  };
  // Any Content-Length but zero, even "-1" or an empty value, and any Transfer-Encoding counts as
  // a body. "00" counts as none, and X-Content-Length is just another header.
  const Case cases[] = {
      {"", kNoBody},
      {"Content-Length: 0\r\n", kNoBody},
      {"content-length:00\r\n", kNoBody},
      {"X-Content-Length: 7\r\n", kNoBody},
      {"X-A: b\tc \r\n", kNoBody},
      {"Content-Length: 10\r\n", kBody},
      {"Content-Length: 209715200\r\n", kBody},
      {"Content-Length: -1\r\n", kBody},
      {"Content-Length:\r\n", kBody},
      {"Transfer-Encoding: chunked\r\n", kBody},
      {"TRANSFER-ENCODING: identity\r\n", kBody},
      // Lines libsoup takes as the continuation of the header before, which
      // would hide what follows them from a reader that stops there.
      {" \r\nContent-Length: 268435456\r\n", kRefused},
      {"\t\r\nTransfer-Encoding: chunked\r\n", kRefused},
      {" \t \nContent-Length: 5\n", kRefused},
      {"X-A: b\r\n c\r\n", kRefused},
      {"X-A: b\r\n\tContent-Length: 5\r\n", kRefused},
      // Lengths and encodings given twice or together.
      {"Content-Length: 0\r\nContent-Length: 5\r\n", kRefused},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", kRefused},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", kRefused},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", kRefused},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", kRefused},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kRefused},
      // Names libsoup skips or reads otherwise.
      {"Content-Length : 7\r\n", kRefused},
      {"Host: b\r\n", kRefused},  // a second Host
      {"X-A\r\n", kRefused},
      {": x\r\n", kRefused},
      {"X-A: b\rContent-Length: 5\r\n", kRefused},
      {std::string("X-A: b\0c\r\n", 11), kRefused},
  };
  for (const Case& c : cases) {
    // The base head already carries Host: a, so a case that adds a Host line makes it a second
    // one.
    const auto request = parse_request_head("POST /x HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n");
    if (c.verdict == kRefused) {
      EXPECT_FALSE(request.has_value()) << c.headers;
      continue;
    }
    // ASSERT stops the test at the first case wrongly refused, before request is used.
    ASSERT_TRUE(request.has_value()) << c.headers;
    EXPECT_EQ(request->has_body, c.verdict == kBody) << c.headers;
    EXPECT_EQ(request->host, "a");
  }
}

TEST(EscapeForLog, LeavesPrintableAsciiAndEscapesEverythingElse) {
  // Printable ASCII, quotes and percent signs included, passes unchanged.
  EXPECT_EQ(escape_for_log("GET /play.php?str=a%20b&c=\"d\" HTTP/1.1"), "GET /play.php?str=a%20b&c=\"d\" HTTP/1.1");
  EXPECT_EQ(escape_for_log("\x1b[31mGET\x07"), "\\x1B[31mGET\\x07");
  // Every other byte becomes \x and two upper-case hex digits: NUL gives \x00, CR \x0D, LF \x0A
  // and DEL \x7F.
  EXPECT_EQ(escape_for_log(std::string("a\0b\r\n\x7f", 6)), "a\\x00b\\x0D\\x0A\\x7F");
  // Bytes above 0x7F are escaped one by one.
  EXPECT_EQ(escape_for_log("\xE4\xB8\xAD\x9B"), "\\xE4\\xB8\\xAD\\x9B");
  // A backslash is escaped too, so that "\x1B" in the log was never sent as is.
  EXPECT_EQ(escape_for_log("\\x1B"), "\\x5Cx1B");
  // first_line stops at the first line end, CRLF or a bare LF.
  EXPECT_EQ(first_line("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), "GET / HTTP/1.1");
  EXPECT_EQ(first_line("GET /\n\n"), "GET /");
}

TEST(RedactUserinfo, HidesTheLoginOfEveryLinkInALogLine) {
  struct Case {
    std::string line;
    std::string logged;
  };
  // The login between "://" and the last "@" before the path becomes "***", percent-encoded too:
  // in FTP%3A%2F%2Fbob%3As%40x%40h%2F the run up to the last %40 before %2F is replaced. Each link
  // in the line is redacted. An "@" after the host's "/" belongs to the path, and a magnet link
  // has no "://", so both stay.
  const Case cases[] = {
      {"GET /play.php?str=ftp://bob:secret@h:21/a.mp4 HTTP/1.1", "GET /play.php?str=ftp://***@h:21/a.mp4 HTTP/1.1"},
      {"GET /play.php?str=ftps://bob@h HTTP/1.1", "GET /play.php?str=ftps://***@h HTTP/1.1"},
      {"GET /play.php?str=FTP%3A%2F%2Fbob%3As%40x%40h%2Fa.mp4 HTTP/1.1", "GET /play.php?str=FTP%3A%2F%2F***%40h%2Fa.mp4 HTTP/1.1"},
      {"GET /play.php?str=http://a:b@h/x?u=ftp://c:d@i/y HTTP/1.1", "GET /play.php?str=http://***@h/x?u=ftp://***@i/y HTTP/1.1"},
      {"GET http://127.0.0.1:8765/play.php?str=ftp://h/a@b.mp4 HTTP/1.1",
       "GET http://127.0.0.1:8765/play.php?str=ftp://h/a@b.mp4 HTTP/1.1"},
      {"GET /play.php?str=magnet:?xt=urn:btih:abc&dn=a@b HTTP/1.1", "GET /play.php?str=magnet:?xt=urn:btih:abc&dn=a@b HTTP/1.1"},
      {"GET /x:// HTTP/1.1", "GET /x:// HTTP/1.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_userinfo(c.line), c.logged) << c.line;
}

TEST(ParseRequestHead, KeepsTheTargetAsReceivedAndFindsHost) {
  // A target over 100000 bytes with a malformed escape "%zz" must come back byte for byte.
  const std::string link = "http://a.com/" + std::string(100000, 'z') + "%E4%B8%AD?x=1&y=%zz";
  const auto head = parse_request_head("GET /play.php?str=" + link + " HTTP/1.1\r\nUser-Agent: t\r\nhOsT:  vod.example:80 \r\n\r\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/play.php?str=" + link);
  EXPECT_EQ(head->version, "HTTP/1.1");
  // The name "hOsT" is found in any case, and the spaces around the value are trimmed.
  EXPECT_EQ(head->host, "vod.example:80");
  EXPECT_EQ(head->request_line, "GET /play.php?str=" + link + " HTTP/1.1");
}

// Where a request comes from decides whether a long magnet link starts a
// torrent: the header is found in any case, and given twice it is no
// single word, so neither "none" nor "same-origin".
TEST(ParseRequestHead, FindsWhereTheRequestComesFromAndItsRange) {
  struct Case {
    std::string headers;
    std::optional<std::string> site;
    std::string range;
  };
  // Two Sec-Fetch-Site headers come back joined with ", ", which matches neither "none" nor
  // "same-origin".
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"sec-fetch-site:  none \r\nRANGE: bytes=5-\r\n", "none", "bytes=5-"},
      {"Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n", "none, cross-site", ""},
  };
  for (const Case& c : cases) {
    const auto head = parse_request_head("GET /a HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(head.has_value()) << c.headers;
    EXPECT_EQ(head->fetch_site, c.site) << c.headers;
    EXPECT_EQ(head->range, c.range) << c.headers;
  }
}

TEST(ParseRequestHead, RefusesAHostLibsoupWouldReadOtherwise) {
  // libsoup replaces invalid UTF-8 in a value: the Host it would see is not
  // the one checked here.
  for (const std::string host : {"1\xCE" "7.0.0.1:8765", "a b", "\xE4\xB8\xAD.example"})
    EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").has_value()) << host;
}

TEST(ParseRequestHead, TakesBareLineFeedsAndNoHeaders) {
  // HTTP/1.0, bare line feeds and no headers are accepted, with an empty host.
  const auto head = parse_request_head("HEAD /img/1.html HTTP/1.0\n\n");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "HEAD");
  EXPECT_EQ(head->target, "/img/1.html");
  EXPECT_EQ(head->version, "HTTP/1.0");
  EXPECT_EQ(head->host, "");
}

TEST(ParseRequestHead, AbsoluteTargetsAreReducedToPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
  };
  // The scheme and authority are cut off in any case: with no path, the query stays as "?str=x"
  // and a bare host gives "/". request_line keeps the target as sent.
  const Case cases[] = {
      {"http://127.0.0.1:8765/play.php?str=http://a.com/v.mp4", "/play.php?str=http://a.com/v.mp4"},
      {"HTTP://h/img/1.html", "/img/1.html"},
      {"http://h?str=x", "?str=x"},
      {"http://h", "/"},
  };
  for (const Case& c : cases) {
    const auto head = parse_request_head("GET " + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(head.has_value()) << c.target;
    EXPECT_EQ(head->target, c.path) << c.target;
    EXPECT_EQ(head->request_line, "GET " + c.target + " HTTP/1.1");
  }
}

TEST(ParseRequestHead, RefusesWhatIsNotAnHttp1Request) {
  // Refused in turn: missing target or version, HTTP/2.0, a lower-case version, '(' in the method,
  // an empty method or target, a space or NUL in the target, a target neither starting with '/'
  // nor absolute, a header without a colon or with an empty name, binary bytes, and no input.
  const std::string heads[] = {
      "GET\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / http/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      " / HTTP/1.1\r\n\r\n",
      "GET  HTTP/1.1\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21),
      "GET www.a.com/x HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "GET / HTTP/1.1\r\n: empty name\r\n\r\n",
      "\x16\x03\x01 hello\r\n\r\n",
      "",
  };
  for (const std::string& head : heads) {
    EXPECT_FALSE(parse_request_head(head).has_value()) << head;
  }
}

TEST(FormatResponseHead, WritesStatusLineHeadersAndTheEmptyLine) {
  // The reason phrase follows from the code, and headers keep their given order.
  EXPECT_EQ(format_response_head(414, {{"Content-Type", "text/html"}, {"Content-Length", "12"}}),
            "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n");
  // With no headers the head is the status line and the empty line.
  EXPECT_EQ(format_response_head(200, {}), "HTTP/1.1 200 OK\r\n\r\n");
}

}  // namespace
}  // namespace kada
