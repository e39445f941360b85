/*
 * Tests the HTML page renderers. render_play reads the str= parameter of a query, sorts the link
 * into a kind and returns a page with a status. The kind is marked in a data-kind attribute on the
 * body. The helpers here read the rendered HTML as plain text: kind_of pulls that attribute,
 * video_src pulls the player's address, and without_own_script drops the one permitted script tag.
 * The tests then check kinds, escaping, UTF-8 validity and page-size bounds. The other pages and
 * the probe helpers are checked in the same way.
 */
#include "pages.hpp"

#include <gtest/gtest.h>

#include "text.hpp"

namespace kada {
namespace {

// kHost is the host:port pages are rendered for, and it appears in the sample link.
const std::string kHost = "127.0.0.1:8765";
// A 40-digit hex hash, used as a magnet btih value.
const std::string kHash40 = "0123456789abcdef0123456789abcdef01234567";
// A 32-digit hex hash, used in ed2k links.
const std::string kEd2kHash = "0123456789ABCDEF0123456789ABCDEF";

std::string kind_of(const Page& page) {
  static constexpr std::string_view kMarker = "<body data-kind=\"";
  const std::size_t at = page.html.find(kMarker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + kMarker.size();
  // If no closing quote follows, find gives npos and substr returns the rest of the page.
  return page.html.substr(start, page.html.find('"', start) - start);
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// The page with the one script it may carry, the player's own, taken out.
std::string without_own_script(std::string html) {
  const std::string own = "<script src=\"" + std::string(kPlayerScriptPath) + "\"></script>";
  // Every copy is removed, so any script tag left over came from the link.
  for (std::size_t at; (at = html.find(own)) != std::string::npos;) html.erase(at, own.size());
  return html;
}

// The src attribute of the page's <video>, as written in the HTML.
std::string video_src(const Page& page) {
  const std::size_t at = page.html.find("<video src=\"");
  if (at == std::string::npos) return {};
  // 12 is the length of the marker `<video src="`.
  const std::size_t start = at + 12;
  return page.html.substr(start, page.html.find('"', start) - start);
}

TEST(RenderPlay, GivesEachKindOfLinkItsPage) {
  struct Case {
    std::string query;
    int status;
    std::string kind;
    std::vector<std::string> shows;
  };
  // Status 400 is given only for a wrapper that is not Base64 and for a missing str parameter. The
  // other inputs, empty or non-link ones included, get 200. A ".avi" address still gets the
  // player, and a lone '%' is shown as typed.
  const Case cases[] = {
      {"str=http://a.com/v.mp4", 200, "media", {"<video", "autoplay", "width=\"854\"", "height=\"488\""}},
      {"str=thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYS5tcDRaWg==", 200, "media", {"http://example.com/a.mp4"}},
      {"str=http://a.com/index.html", 200, "web-page", {"网页地址", "href=\"http://a.com/index.html\""}},
      {"str=ftp://a.com/v.mp4", 200, "ftp", {"FTP", "ftp://a.com/v.mp4"}},
      {"str=magnet:?xt=urn:btih:" + kHash40 + "&dn=My%20Movie&xl=1503238553&tr=udp://t1.org:80&tr=http://t2.org/a",
       200, "magnet",
       {"My Movie", kHash40, "1.4 GB", "1503238553 字节", "udp://t1.org:80", "http://t2.org/a", "64 KB 以内"}},
      {"str=magnet:?dn=x", 200, "magnet", {"没有 urn:btih", "大小</dt><dd>（链接里没有写）", "无法播放"}},
      {"str=ed2k://|file|%E7%94%B5%E5%BD%B1.avi|734003200|" + kEd2kHash + "|/", 200, "ed2k",
       {"电影.avi", "700.0 MB", kEd2kHash, "不下载点对点"}},
      {"str=ed2k://|file|x.avi|big|" + kEd2kHash + "|/", 200, "ed2k", {"不是数字"}},
      {"str=rtmp://a.com/live", 200, "other-scheme", {"“rtmp”"}},
      {"str=hello", 200, "not-a-link", {"hello", "不是视频链接", "http://127.0.0.1:8765/media/sample.webm"}},
      {"str=", 200, "empty", {"链接是空的"}},
      {"str=%20%20", 200, "empty", {"链接是空的"}},
      {"str=thunder://bad!", 400, "bad-wrapper", {"Base64", "thunder://bad!"}},
      {"", 400, "missing-link", {"str"}},
      {"x=1", 400, "missing-link", {"x=1"}},
      {"str=100%", 200, "not-a-link", {"<p class=\"link\">100%</p>"}},
      {"str=http://a.com/v.avi", 200, "media", {"<video src=\"http://a.com/v.avi\""}},
  };
  for (const Case& c : cases) {
    const Page page = render_play(c.query, kHost);
    EXPECT_EQ(page.status, c.status) << c.query;
    EXPECT_EQ(kind_of(page), c.kind) << c.query;
    for (const std::string& text : c.shows) EXPECT_TRUE(contains(page.html, text)) << c.query << " lacks " << text;
    // Every page must stay valid UTF-8, whatever bytes the query held.
    EXPECT_TRUE(is_valid_utf8(page.html)) << c.query;
  }
}

TEST(RenderPlay, PutsTheEscapedAddressIntoThePlayer) {
  struct Case {
    std::string query;
    std::string src;
  };
  // A raw space becomes %20 and raw UTF-8 becomes escapes. Existing escapes and malformed '%'
  // sequences are kept as written, and '&' is written as &amp; inside the attribute.
  const Case cases[] = {
      // Escapes the browser added are kept, raw spaces and non-ASCII escaped.
      {"str=http://a.com/%E7%94%B5%E5%BD%B1 1.mp4", "http://a.com/%E7%94%B5%E5%BD%B1%201.mp4"},
      {"str=http://a.com/电影.mp4", "http://a.com/%E7%94%B5%E5%BD%B1.mp4"},
      // The user's own escapes survive: %2B must not turn into '+'.
      {"str=http://a.com/v.mp4?sig=a%2Bb&x=1", "http://a.com/v.mp4?sig=a%2Bb&amp;x=1"},
      {"str=http://a.com/a+b.mp4", "http://a.com/a+b.mp4"},
      // Invalid UTF-8 reaches the player as escapes, never as raw bytes.
      {"str=http://a.com/%FF.mp4", "http://a.com/%FF.mp4"},
      {"str=http://a.com/\xFF.mp4", "http://a.com/%FF.mp4"},
      // Typed with a lone '%': the player asks for the link as typed.
      {"str=http://a.com/100%.mp4", "http://a.com/100%.mp4"},
      {"str=http://a.com/a%zz.mp4", "http://a.com/a%zz.mp4"},
      {"str=http://a.com/%%41.mp4", "http://a.com/%%41.mp4"},
      {"str=http://a.com/%E4%B8%AD 100%.mp4", "http://a.com/%E4%B8%AD%20100%.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(video_src(render_play(c.query, kHost)), c.src) << c.query;
}

TEST(RenderPlay, ThePlayerLoadsItsScriptAndOnlyThePlayerDoes) {
  const std::string own = "<script src=\"/img/play.js\"></script>";
  EXPECT_TRUE(contains(render_play("str=http://a.com/v.mp4", kHost).html, own));
  // Pages other than the player, including the missing-link page, carry no script at all.
  for (const char* query : {"str=http://a.com/", "str=hello", "str=magnet:?dn=x", ""})
    EXPECT_FALSE(contains(render_play(query, kHost).html, "<script")) << query;
  // That the script keeps a link as text is seen in the real engine
  // (tests/gui/service_e2e_test.cpp), not in its source.
}

TEST(RenderPlay, NeverLetsTheLinkInjectMarkup) {
  const std::string attack = "<script>alert(1)</script><img src=x onerror=alert(2)>";
  const std::string escaped_attack = "%3Cscript%3Ealert(1)%3C/script%3E%3Cimg%20src=x%20onerror=alert(2)%3E";
  // Each query puts markup into a different part of a link: the bare text, a query string, a path,
  // magnet fields, ed2k fields, a scheme name, a thunder payload and a non-str parameter.
  const std::string queries[] = {
      "str=" + attack,
      "str=" + escaped_attack,
      "str=http://a.com/v.mp4?\"onerror=\"alert(1)&" + attack,
      "str=http://a.com/v.mp4?%22onerror=%22alert(1)%27x=%27",
      "str=http://a.com/" + attack + ".html",
      "str=ftp://" + attack,
      "str=magnet:?xt=urn:btih:" + attack + "&dn=" + escaped_attack + "&tr=" + attack + "&xl=" + attack,
      "str=ed2k://|file|" + escaped_attack + "|10|" + kEd2kHash + "|/",
      "str=ed2k://|" + attack + "|/",
      "str=rtmp" + attack + "://x",
      // thunder://base64("AA<script>alert(1)</script>ZZ")
      "str=thunder://QUE8c2NyaXB0PmFsZXJ0KDEpPC9zY3JpcHQ+Wlo=",
      "str=thunder://" + attack,
      "str=100%" + attack,
      "x=" + attack,
  };
  for (const std::string& query : queries) {
    const Page page = render_play(query, kHost);
    // Lowercasing catches any mix of case in a tag.
    const std::string lower = ascii_lower(without_own_script(page.html));
    EXPECT_FALSE(contains(lower, "<script")) << query;
    EXPECT_FALSE(contains(lower, "<img")) << query;
    EXPECT_FALSE(contains(lower, "\"onerror")) << query;
    // Finding no quote before onerror and no single-quoted x= shows that quotes from the link
    // cannot close an attribute.
    EXPECT_FALSE(contains(lower, "'x='")) << query;
  }
  // And the text is still there for the user to read.
  EXPECT_TRUE(contains(render_play("str=" + attack, kHost).html, "&lt;script&gt;alert(1)&lt;/script&gt;"));
}

TEST(RenderPlay, ShowsInvalidUtf8AsReplacementCharacters) {
  // The same bad bytes are sent three ways: percent-escaped, raw, and inside a thunder payload.
  // Each must show up as U+FFFD (UTF-8 EF BF BD) together with a notice.
  for (const std::string query : {"str=%FF%FEhello", "str=\xFF\xFEhello", "str=thunder://QUH//mhpWlo="}) {
    const Page page = render_play(query, kHost);
    EXPECT_TRUE(is_valid_utf8(page.html)) << query;
    EXPECT_TRUE(contains(page.html, "\xEF\xBF\xBD")) << query;
    EXPECT_TRUE(contains(page.html, "不是 UTF-8")) << query;
  }
}

TEST(RenderPlay, CopesWithAVeryLongLink) {
  const std::string link = "http://a.com/" + std::string(100000, 'x');
  const Page page = render_play("str=" + link, kHost);
  // Without a media extension the long address is a web page, and it is shown in full.
  EXPECT_EQ(kind_of(page), "web-page");
  EXPECT_TRUE(contains(page.html, link));
}

TEST(RenderPlay, PagesStayBoundedWhateverTheLinkHolds) {
  // Pages that only describe a link show a bounded part of it.
  std::string magnet = "magnet:?xl=" + std::string(100000, 'x') + "&dn=";
  // Each "%2525" decodes once to "%25", so a decode that was repeated would keep growing the name.
  for (int i = 0; i < 20000; ++i) magnet += "%2525";
  for (int i = 0; i < 200000; ++i) magnet += "&tr=" + std::string(i % 7, '&') + "%3C&xt=urn:btih:%26%26";
  std::string ed2k = "ed2k://|file|" + std::string(200000, '<') + "|1|" + kEd2kHash + "|/";
  for (int i = 0; i < 100000; ++i) ed2k += "|h=&&&&";
  const std::string long_text = std::string(300000, '"');
  const std::string not_found_path = "/" + std::string(300000, '&');
  // Each input holds hundreds of thousands of bytes, yet each page must stay under 256 KiB.
  for (const std::string& query : {"str=" + magnet, "str=" + ed2k, "str=" + long_text, "x=" + long_text,
                                   "str=rtmp" + std::string(300000, 'x') + "://a", "str=%zz" + long_text}) {
    const Page page = render_play(query, kHost);
    EXPECT_LT(page.html.size(), 256u * 1024) << kind_of(page) << " page for a " << query.size() << " byte link";
  }
  // The 404 and 405 pages echo their input, yet stay under 64 KiB for a 300000-byte input.
  EXPECT_LT(render_not_found(not_found_path).html.size(), 64u * 1024);
  EXPECT_LT(render_method_not_allowed(long_text).html.size(), 64u * 1024);

  const Page described = render_play("str=" + magnet, kHost);
  // The page gives the full count of 200000 trackers, then says 199980 are left out, so only 20
  // are listed. It also says the shown text is cut to its first 2048 bytes.
  EXPECT_TRUE(contains(described.html, "Tracker（200000 个）"));
  EXPECT_TRUE(contains(described.html, "还有 199980 个没有列出"));
  EXPECT_TRUE(contains(described.html, "只显示开头的 2048 字节"));

  // The player carries the whole link, so its page grows with the link:
  // by at most 5 bytes per link byte (an '&' written as "&amp;").
  const std::string media = "http://a.com/v.mp4?" + std::string(1000000, '&') + std::string(1000000, '\xE4');
  const Page player = render_play("str=" + media, kHost);
  EXPECT_EQ(kind_of(player), "media");
  // The address is URL-escaped first, then HTML-escaped.
  EXPECT_EQ(video_src(player), html_escape(url_escape_unsafe(media)));
  EXPECT_LT(player.html.size(), 5 * media.size() + 16 * 1024);
  // Everything but the src fits in 16 KiB, so the link is not repeated elsewhere at full length.
  EXPECT_LT(player.html.size() - video_src(player).size(), 16u * 1024) << "the title repeats the link";
}

TEST(RenderPlay, ShortensPartsWithoutBreakingCharacters) {
  // 3-byte characters cut at any length never leave half of one behind.
  for (const std::size_t pad : {0, 1, 2}) {
    const std::string name = std::string(pad, 'a') + [] {
      std::string s;
      for (int i = 0; i < 1000; ++i) s += "中";
      return s;
    }();
    const Page page = render_play("str=magnet:?dn=" + name + "&xt=urn:btih:" + kHash40, kHost);
    EXPECT_TRUE(is_valid_utf8(page.html));
    EXPECT_FALSE(contains(page.html, "\xEF\xBF\xBD")) << pad;
    // The cut name ends in whole characters followed by the ellipsis marks.
    EXPECT_TRUE(contains(page.html, "中中……")) << pad;
  }
}

TEST(RenderWelcome, NamesTheSampleOnTheRequestsHost) {
  const Page page = render_welcome("192.168.7.7:9000");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(kind_of(page), "welcome");
  // The sample address and the play link are built from the request's host, not from kHost.
  EXPECT_TRUE(contains(page.html, "http://192.168.7.7:9000/media/sample.webm"));
  EXPECT_TRUE(contains(page.html, "href=\"/play.php?str=http://192.168.7.7:9000/media/sample.webm\""));
  for (const char* link_kind : {"thunder://", "flashget://", "qqdl://", "magnet:", "ed2k://", "ftp"})
    EXPECT_TRUE(contains(page.html, link_kind)) << link_kind;
  // Light: no outside resources, no script.
  EXPECT_FALSE(contains(page.html, "<script"));
  EXPECT_FALSE(contains(page.html, "<link"));
  EXPECT_FALSE(contains(page.html, "src="));
}

TEST(UsableHost, FallsBackForAnythingButAHost) {
  // A host:port, including a bracketed IPv6 host, is used as given.
  EXPECT_EQ(usable_host("example.com:8080", kHost), "example.com:8080");
  EXPECT_EQ(usable_host("[::1]:8765", kHost), "[::1]:8765");
  // Empty values, quotes or markup, spaces, slashes, '@' and non-ASCII all fall back to the
  // default host.
  for (const char* bad : {"", "evil\"><script>", "a b", "a/b", "a@b", "中文"})
    EXPECT_EQ(usable_host(bad, kHost), kHost) << bad;
}

TEST(OtherPages, CarryTheirStatusAndEscapeWhatTheyEcho) {
  const Page not_found = render_not_found("/<script>");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_TRUE(contains(not_found.html, "/&lt;script&gt;"));
  EXPECT_FALSE(contains(not_found.html, "<script"));
  const Page method = render_method_not_allowed("<POST>");
  EXPECT_EQ(method.status, 405);
  EXPECT_TRUE(contains(method.html, "&lt;POST&gt;"));
  const Page body = render_body_not_accepted();
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(kind_of(body), "body-not-accepted");
  // The 414 page states its limit, so 64 × 1024 bytes appears as "64 KB".
  const Page too_large = render_request_too_large(64 * 1024);
  EXPECT_EQ(too_large.status, 414);
  EXPECT_TRUE(contains(too_large.html, "64 KB"));
}

}  // namespace
}  // namespace kada

namespace kada {
namespace {

// The player asks the service why a video failed; the answer names the
// reason its message gives.
TEST(Probe, TurnsTheAddressAnswerIntoAReason) {
  struct Case {
    std::optional<int> status;
    std::string json;
  };
  // 200, 206 and 416 count as a reachable address, so the reason is the format. 404 and 410 mean
  // not found, 401 and 403 mean refused, and any other status is an HTTP error. Without a status
  // the JSON has only the no-answer reason.
  const Case cases[] = {
      {200, R"({"reason":"format","status":200})"},
      {206, R"({"reason":"format","status":206})"},
      {416, R"({"reason":"format","status":416})"},  // an empty file
      {404, R"({"reason":"not-found","status":404})"},
      {410, R"({"reason":"not-found","status":410})"},
      {403, R"({"reason":"refused","status":403})"},
      {401, R"({"reason":"refused","status":401})"},
      {500, R"({"reason":"http-error","status":500})"},
      {302, R"({"reason":"http-error","status":302})"},  // redirects are followed; one left over is an error
      {std::nullopt, R"({"reason":"no-answer"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_verdict(c.status), c.json) << c.status.value_or(-1);
}

TEST(Probe, AsksOnlyHttpAddressesWithAHost) {
  // The url value is percent-decoded, so %25 gives '%' and %2F gives '/'. The scheme may be in
  // upper case.
  EXPECT_EQ(probe_address("url=http%3A%2F%2Fa.com%2F100%25.mp4"), "http://a.com/100%.mp4");
  EXPECT_EQ(probe_address("url=HTTPS://a.com/v.mp4"), "HTTPS://a.com/v.mp4");
  // Rejected: an empty or missing url, url not leading the query, schemes other than HTTP(S), an
  // empty host, bad escapes, and escapes that decode to CR, LF or NUL.
  for (const char* query : {"", "url=", "x=1&url=http://a.com/v.mp4", "url=ftp://a.com/v.mp4", "url=file:///etc/passwd",
                            "url=http:///v.mp4", "url=http://a.com/%zz", "url=http://a.com/a%0D%0AX: y",
                            "url=javascript:alert(1)", "url=http://a.com/%00"})
    EXPECT_FALSE(probe_address(query).has_value()) << query;
}

}  // namespace
}  // namespace kada
