// .torrent files given by an http link, fetched by the real service from a
// web server of the test's own and played from a loopback seeder that the
// torrent's loopback tracker names.
#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "torrent_service_test.hpp"

namespace kada::test {
namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

// Fixture whose seeder, tracker answer and .torrent are built once per test, so every test plays
// the same single-file torrent through the same web server.
class TorrentFileTest : public TorrentServiceTest {
 protected:
  // Order matters: the seeder must exist before the tracker answer, which carries its port, and
  // the metadata must be made after that so its announce points at this server.
  void SetUp() override {
    root_ = fresh_test_root("tfile-");
    // The file is 700 KiB plus 5 bytes (716805 bytes); with 32 KiB pieces it makes 22 pieces, the
    // last of them 28677 bytes long, so a short final piece is always part of the stream.
    files_ = {{{"movie.webm"}, pattern_bytes(700 * 1024 + 5, 70), ""}};
    torrent_ = build_torrent("movie.webm", files_, 32 * 1024, true);
    seeder_ = std::make_unique<Seeder>(torrent_, files_, root_ / "seeder");
    web_.set("/announce", http_answer(200, "text/plain", tracker_answer(seeder_->port())));
    // with_announce keeps the info bytes unchanged, so this .torrent has the same info hash as the
    // one the seeder loaded.
    metadata_ = with_announce(torrent_, web_.url("/announce"));
    web_.set("/movie.torrent", http_answer(200, "application/octet-stream", metadata_));
  }
  // The player's stream holds the file: whole, and a range from the middle.
  void expect_stream(const ServiceProcess& s, const std::string& player_page) {
    ASSERT_EQ(page_kind(player_page), "torrent") << player_page;
    std::string id = between(player_page, "<video src=\"/stream/", "\"");
    ASSERT_EQ(id.size(), 32u) << player_page;
    const std::string& want = files_[0].bytes;
    // For 716805 bytes this asks for bytes=358402- and expects 358403 bytes back with status 206.
    auto part = get(s, "/stream/" + id, "Range: bytes=" + std::to_string(want.size() / 2) + "-\r\n");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == want.substr(want.size() / 2)) << part->body.size();
    auto whole = get(s, "/stream/" + id);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->header("content-type"), "video/webm");
    EXPECT_TRUE(whole->body == want) << whole->body.size() << " of " << want.size();
  }

  // Serves both the .torrent and the tracker announce, and counts the requests made for each path.
  WebServer web_;
  std::string metadata_;
};

// Fetching the .torrent is a request made on someone's behalf: nothing is
// fetched before the user agreed, nor for a request another site caused.
TEST_F(TorrentFileTest, NothingIsFetchedBeforeConsentNorForAnotherSite) {
  // Started without the peer-to-peer flag, so a link first gets a consent page instead of a fetch.
  auto s = start();
  const std::string link = web_.url("/movie.torrent");
  auto asked = play(*s, link);
  ASSERT_TRUE(asked);
  EXPECT_EQ(page_kind(asked->body), "torrent-consent");
  EXPECT_NE(asked->body.find("种子文件"), std::string::npos);
  EXPECT_NE(asked->body.find("movie.torrent"), std::string::npos);
  EXPECT_EQ(asked->header("x-frame-options"), "DENY");
  // The agree link sits in an HTML attribute, so its &amp; has to be turned back into & before it
  // can be requested.
  std::string agree = std::regex_replace(between(asked->body, "id=\"agree\" href=\"", "\""), std::regex("&amp;"), "&");
  ASSERT_FALSE(agree.empty()) << asked->body;
  // A cross-site request for the agree link is refused, and the zero counts prove that neither the
  // web server nor the seeder was contacted.
  auto forged = get(*s, agree, "Sec-Fetch-Site: cross-site\r\n");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(web_.requests("/movie.torrent"), 0);
  EXPECT_EQ(seeder_->connected_peers(), 0);

  // The same link from the same origin goes ahead: one fetch of the .torrent and at least one
  // announce.
  auto own = get(*s, agree, "Sec-Fetch-Site: same-origin\r\n");
  ASSERT_TRUE(own);
  expect_stream(*s, own->body);
  EXPECT_EQ(web_.requests("/movie.torrent"), 1);
  EXPECT_GE(web_.requests("/announce"), 1);
}

TEST_F(TorrentFileTest, WithConsentOnlyTheProgramOrOurOwnPageMakesTheServiceFetch) {
  // Consent is given up front here, so only where a request came from decides whether the service
  // fetches.
  auto s = start({"--allow-peer-to-peer"});
  web_.set("/download", http_answer(200, "application/x-bittorrent; charset=binary", metadata_));
  web_.set("/page.html", http_answer(200, "text/html", "<p>a page</p>"));
  // The second link has no .torrent suffix and is known as a torrent only by its answer's type;
  // none of these site values may produce a stream link for either link.
  for (const std::string& link : {web_.url("/movie.torrent"), web_.url("/download?id=7")}) {
    for (const char* site : {"cross-site", "same-site", ""}) {
      auto page = play(*s, link, site);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->body.find("/stream/"), std::string::npos) << link << " " << site;
    }
  }
  // A raw request naming another host is answered 421 even with Sec-Fetch-Site none, and the
  // counts below show that nothing was fetched for any of these requests.
  auto rebound = exchange(s->port(), "GET /play.php?str=" + web_.url("/movie.torrent") +
                                         " HTTP/1.1\r\nHost: attacker.example\r\nSec-Fetch-Site: none\r\n"
                                         "Connection: close\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  EXPECT_EQ(web_.requests("/movie.torrent"), 0);
  EXPECT_EQ(web_.requests("/download"), 0);

  // The program's own load: a .torrent path in any case, with a query, and
  // an address whose answer says it is a torrent.
  web_.set("/MOVIE.Torrent", http_answer(200, "", metadata_));
  auto by_name = play(*s, web_.url("/MOVIE.Torrent?from=list"));
  ASSERT_TRUE(by_name);
  expect_stream(*s, by_name->body);
  // Played again in this run: the registered stream, not a second fetch.
  auto again = play(*s, web_.url("/MOVIE.Torrent?from=list"));
  ASSERT_TRUE(again);
  EXPECT_EQ(between(again->body, "<video src=\"", "\""), between(by_name->body, "<video src=\"", "\""));
  EXPECT_EQ(web_.requests("/MOVIE.Torrent"), 1);
  // Known by its content type alone, which carries a charset parameter after the torrent type.
  auto by_type = play(*s, web_.url("/download?id=7"), "same-origin");
  ASSERT_TRUE(by_type);
  expect_stream(*s, by_type->body);
  // A page that is not a torrent gets the page it got before.
  auto before = play(*s, web_.url("/page.html"), "cross-site");
  auto after = play(*s, web_.url("/page.html"));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(web_.requests("/page.html"), 1);
  EXPECT_EQ(after->status, before->status);
  EXPECT_EQ(page_kind(after->body), page_kind(before->body));
  EXPECT_NE(page_kind(after->body), "torrent");
}

TEST_F(TorrentFileTest, BadAnswersGetAPageSayingWhy) {
  auto s = start({"--allow-peer-to-peer"});
  // A two-file torrent with no video in it, used for the case that has nothing to play.
  std::vector<TorrentFileSpec> docs = {{{"a.txt"}, pattern_bytes(5000, 71), ""}, {{"b.zip"}, pattern_bytes(9000, 72), ""}};
  // One byte over 10 MiB, so it is just past the size limit.
  const std::string big(10 * 1024 * 1024 + 1, 'd');
  web_.set("/docs.torrent", http_answer(200, "application/x-bittorrent", build_torrent("docs", docs).metadata));
  web_.set("/page.torrent", http_answer(200, "text/html", "<html><body>log in first</body></html>"));
  web_.set("/no-info.torrent", http_answer(200, "application/x-bittorrent", "d8:announce3:abce"));
  web_.set("/big.torrent", http_answer(200, "application/x-bittorrent", big));
  // Sent without a Content-Length, so the size limit has to be hit while reading and not from the
  // header.
  web_.set("/big-unsaid.torrent", http_answer(200, "application/x-bittorrent", big, "", false));
  web_.set("/empty.torrent", http_answer(200, "application/x-bittorrent", ""));
  web_.set("/denied.torrent", http_answer(403, "text/html", "no"));
  web_.set("/broken.torrent", http_answer(500, "text/html", "oops"));
  web_.set("/to-ftp.torrent", http_answer(302, "", "", "Location: ftp://127.0.0.1/movie.torrent\r\n"));
  web_.set("/loop.torrent", http_answer(302, "", "", "Location: /loop.torrent\r\n"));
  web_.set("/moved.torrent", http_answer(301, "", "", "Location: /movie.torrent\r\n"));
  struct Case {
    const char* path;
    int status;
    const char* says;
  };
  // Each bad answer must give a source-failed page carrying its reason; only a missing file keeps
  // its 404, and every other upstream failure becomes 502.
  const Case cases[] = {
      {"/missing.torrent", 404, "HTTP 404"},
      {"/denied.torrent", 502, "HTTP 403"},
      {"/broken.torrent", 502, "HTTP 500"},
      {"/page.torrent", 502, "不是种子文件"},
      {"/no-info.torrent", 502, "不是种子文件"},
      {"/empty.torrent", 502, "是空的"},
      {"/big.torrent", 502, "10 MB"},
      {"/big-unsaid.torrent", 502, "10 MB"},
      {"/to-ftp.torrent", 502, "http 和 https 以外"},
      {"/loop.torrent", 502, "跳转了太多次"},
      {"/docs.torrent", 502, "没有能播放的文件"},
  };
  for (const Case& c : cases) {
    auto page = play(*s, web_.url(c.path));
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->status, c.status) << c.path;
    EXPECT_EQ(page_kind(page->body), "source-failed") << c.path << "\n" << page->body;
    EXPECT_NE(page->body.find(c.says), std::string::npos) << c.path << "\n" << page->body;
  }
  // The files of a torrent with nothing to play are listed.
  auto docs_page = play(*s, web_.url("/docs.torrent"));
  EXPECT_NE(docs_page->body.find("docs/a.txt"), std::string::npos) << docs_page->body;
  EXPECT_NE(docs_page->body.find("docs/b.zip"), std::string::npos) << docs_page->body;
  // A redirect within http plays.
  auto moved = play(*s, web_.url("/moved.torrent"));
  ASSERT_TRUE(moved);
  expect_stream(*s, moved->body);
  // None of the bad answers above may have brought the service down.
  EXPECT_TRUE(s->running());
}

// What today's tools make: a hybrid torrent (v1 and v2 hashes) whose
// .torrent comes without the piece layers the engine would keep for it.
TEST_F(TorrentFileTest, AHybridTorrentPlays) {
  // set_piece_hashes reads the data from disk, so the file is written out first.
  fs::create_directories(root_ / "hybrid");
  {
    std::ofstream out(root_ / "hybrid" / "movie.webm", std::ios::binary);
    out.write(files_[0].bytes.data(), static_cast<std::streamsize>(files_[0].bytes.size()));
  }
  // A second server acts as this torrent's tracker, apart from the one that serves the .torrent.
  WebServer tracker;
  lt::file_storage storage;
  lt::add_files(storage, (root_ / "hybrid" / "movie.webm").string());
  lt::create_torrent maker(storage, 64 * 1024);
  maker.add_tracker(tracker.url("/announce"));
  lt::set_piece_hashes(maker, (root_ / "hybrid").string());
  // Only metadata is filled in, which is enough because the Seeder constructor reads only the
  // metadata.
  BuiltTorrent hybrid;
  lt::bencode(std::back_inserter(hybrid.metadata), maker.generate());
  Seeder seeder(hybrid, files_, root_ / "hybrid-seeder");
  tracker.set("/announce", http_answer(200, "text/plain", tracker_answer(seeder.port())));
  web_.set("/hybrid.torrent", http_answer(200, "application/x-bittorrent", hybrid.metadata));
  auto s = start({"--allow-peer-to-peer"});
  auto page = play(*s, web_.url("/hybrid.torrent"));
  ASSERT_TRUE(page);
  expect_stream(*s, page->body);
  EXPECT_TRUE(s->running());
}

TEST_F(TorrentFileTest, AStalledServerIsGivenUpAndOthersAreAnsweredMeanwhile) {
  // A 4-second fetch timeout keeps the stalled case short.
  auto s = start({"--allow-peer-to-peer", "--fetch-timeout=4"});
  // The server sends headers that promise 100000 bytes, then only these bytes, and then holds the
  // connection open.
  web_.set_stall("/slow.torrent", "d8:announce");
  const auto began = std::chrono::steady_clock::now();
  std::optional<HttpResponse> page;
  std::atomic<bool> page_came{false};
  // play blocks until the timeout, so it runs on its own thread while the main thread checks that
  // other requests are still answered.
  std::thread player([&] {
    page = play(*s, web_.url("/slow.torrent"));
    page_came = true;
  });
  // While the fetch hangs, the service answers everyone else.
  ASSERT_TRUE(run_until([&] { return web_.requests("/slow.torrent") == 1; }, 10));
  auto welcome = get(*s, "/img/1.html");
  EXPECT_FALSE(page_came);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->status, 200);
  player.join();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 504);
  EXPECT_NE(page->body.find("没有送来数据"), std::string::npos) << page->body;
  const auto took = std::chrono::steady_clock::now() - began;
  // The failure may not come before the configured 4 seconds have passed.
  EXPECT_GE(took, std::chrono::seconds(4));
  std::printf("the stalled fetch was given up after %.1f s\n", std::chrono::duration<double>(took).count());
}

}  // namespace
}  // namespace kada::test
