// Magnet links through the real service: the question before joining a
// swarm, who may answer it, and the stream of a loopback seeder's torrent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "torrent_service_test.hpp"

namespace kada::test {
namespace {

namespace fs = std::filesystem;

class TorrentHttpTest : public TorrentServiceTest {
 protected:
  void SetUp() override {
    root_ = fresh_test_root("http-");
    files_ = {{{"movie.mp4"}, pattern_bytes(900 * 1024 + 3, 40), ""}};
    torrent_ = build_torrent("movie.mp4", files_, 32 * 1024, true);
    seeder_ = std::make_unique<Seeder>(torrent_, files_, root_ / "seeder");
    link_ = magnet_for(torrent_) + "&dn=movie.mp4" + seeder_->peer_param();
  }
  // The stream's bytes [first, first + n) through a Range request.
  void expect_stream(const ServiceProcess& s, const std::string& player_page) {
    std::string id = between(player_page, "<video src=\"/stream/", "\"");
    ASSERT_EQ(id.size(), 32u) << player_page;
    const std::string& want = files_[0].bytes;
    auto whole = get(s, "/stream/" + id);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("content-type"), "video/mp4");
    EXPECT_TRUE(whole->body == want) << whole->body.size() << " of " << want.size() << " bytes";
    std::uint64_t middle = want.size() / 2 + 11;
    auto part = get(s, "/stream/" + id, "Range: bytes=" + std::to_string(middle) + "-" + std::to_string(middle + 99999) + "\r\n");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == want.substr(middle, 100000));
    auto status = get(s, "/status/" + id);
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"state\":\"playing\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"buffered\":[[0," + std::to_string(want.size()) + "]]"), std::string::npos)
        << status->body;
  }

  std::string link_;
};

TEST_F(TorrentHttpTest, TheFirstMagnetLinkAsksAndNothingConnectsUntilTheUserAgrees) {
  auto s = start();
  auto page = play(*s, link_, "none");
  ASSERT_TRUE(page);
  EXPECT_EQ(page_kind(page->body), "torrent-consent");
  EXPECT_NE(page->body.find("IP 地址"), std::string::npos);
  EXPECT_EQ(page->header("x-frame-options"), "DENY");
  std::string always = between(page->body, "id=\"agree-always\" href=\"", "\"");
  ASSERT_FALSE(always.empty()) << page->body;
  always = std::regex_replace(always, std::regex("&amp;"), "&");
  // Asked, not yet answered: the seeder has seen nobody.
  run_until([] { return false; }, 1.5);
  EXPECT_EQ(seeder_->connected_peers(), 0);
  EXPECT_EQ(seeder_->uploaded(), 0u);

  auto agreed = get(*s, always, "Sec-Fetch-Site: same-origin\r\n");
  ASSERT_TRUE(agreed);
  EXPECT_EQ(page_kind(agreed->body), "torrent") << agreed->body;
  expect_stream(*s, agreed->body);
  // A token is good once.
  auto again = get(*s, always, "Sec-Fetch-Site: same-origin\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);

  // "Ask no more" is kept, in the service's settings file, across runs.
  EXPECT_TRUE(fs::exists(root_ / "config" / "kada-vod" / "service.conf"));
  s.reset();
  auto s2 = start();
  auto direct = play(*s2, link_, "none");
  ASSERT_TRUE(direct);
  EXPECT_EQ(page_kind(direct->body), "torrent") << direct->body;
}

TEST_F(TorrentHttpTest, OnlyTheProgramOrTheServicesOwnPageStartsATorrent) {
  auto s = start({"--allow-peer-to-peer"});
  struct Case {
    const char* what;
    std::string headers;
  };
  const Case others[] = {
      {"navigation from another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"},
      {"an image on another site", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"},
      {"a script's fetch on a sibling site", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"},
      {"a client that does not say", ""},
  };
  for (const Case& c : others) {
    auto page = get(*s, "/play.php?str=" + link_, c.headers);
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(page_kind(page->body), "torrent-consent") << c.what;
    EXPECT_EQ(page->body.find("/stream/"), std::string::npos) << c.what;
  }
  // Another Host name (DNS rebinding, a page of another origin) and a form
  // post get nowhere near the torrent.
  auto rebound = exchange(s->port(), "GET /play.php?str=" + link_ + " HTTP/1.1\r\nHost: attacker.example:" +
                                         std::to_string(s->port()) + "\r\nSec-Fetch-Site: none\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);
  auto posted = exchange(s->port(), "POST /play.php?str=" + link_ + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(s->port()) +
                                        "\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  // The consent button pressed from elsewhere, or with a made-up token.
  auto asked = get(*s, "/play.php?str=" + link_, "Sec-Fetch-Site: cross-site\r\n");
  std::string agree = between(asked->body, "id=\"agree\" href=\"", "\"");
  ASSERT_FALSE(agree.empty());
  auto forged = get(*s, agree, "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(forged->status, 403);
  auto made_up = get(*s, "/p2p/agree?t=0123456789abcdef0123456789abcdef", "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(made_up->status, 403);
  run_until([] { return false; }, 1.5);
  EXPECT_EQ(seeder_->connected_peers(), 0);
  EXPECT_EQ(seeder_->uploaded(), 0u);
  // The button pressed on the service's own page is the user's answer.
  auto own = get(*s, agree, "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(page_kind(own->body), "torrent");
  // And the program's own navigation plays at once with consent given.
  auto direct = play(*s, link_, "none");
  EXPECT_EQ(page_kind(direct->body), "torrent");
  expect_stream(*s, direct->body);
}

TEST_F(TorrentHttpTest, ATorrentWithNothingPlayableSaysSoAndListsItsFiles) {
  std::vector<TorrentFileSpec> files = {{{"a.txt"}, pattern_bytes(5000, 41), ""}, {{"b.zip"}, pattern_bytes(9000, 42), ""}};
  BuiltTorrent t = build_torrent("docs", files);
  Seeder seeder(t, files, root_ / "docs-seeder");
  auto s = start({"--allow-peer-to-peer"});
  auto page = play(*s, magnet_for(t) + seeder.peer_param(), "none");
  ASSERT_TRUE(page);
  std::string id = between(page->body, "<video src=\"/stream/", "\"");
  auto stream = get(*s, "/stream/" + id);
  ASSERT_TRUE(stream);
  EXPECT_GE(stream->status, 400);
  EXPECT_NE(stream->body.find("没有能播放的文件"), std::string::npos) << stream->body;
  auto status = get(*s, "/status/" + id);
  EXPECT_NE(status->body.find("docs/a.txt"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("docs/b.zip"), std::string::npos) << status->body;
}

// A link of many trackers makes a request too long for libsoup, which the
// service reads itself: it takes the torrent's path all the same, up to
// the limit, and past it the page says why nothing starts.
TEST_F(TorrentHttpTest, AMagnetLinkInALongRequestTakesTheTorrentsPath) {
  auto s = start({"--allow-peer-to-peer"});
  auto with_trackers = [&](std::size_t size) {
    std::string link = link_;
    for (int i = 0; link.size() < size; ++i) link += "&tr=http://127.0.0.1:9/announce/" + std::to_string(i);
    return link;
  };
  const std::string too_long = with_trackers(65 * 1024);
  auto refused = play(*s, too_long, "none");
  ASSERT_TRUE(refused);
  EXPECT_EQ(page_kind(refused->body), "magnet") << refused->body.substr(0, 400);
  EXPECT_NE(refused->body.find("64 KB 以内"), std::string::npos);
  run_until([] { return false; }, 1.5);
  EXPECT_EQ(seeder_->connected_peers(), 0);

  const std::string link = with_trackers(12 * 1024);
  for (const std::string site : {"", "cross-site"}) {
    auto asked = play(*s, link, site);
    ASSERT_TRUE(asked) << site;
    EXPECT_EQ(page_kind(asked->body), "torrent-consent") << site << "\n" << asked->body.substr(0, 400);
  }
  run_until([] { return false; }, 1.5);
  EXPECT_EQ(seeder_->connected_peers(), 0);
  auto page = play(*s, link, "none");
  ASSERT_TRUE(page);
  ASSERT_EQ(page_kind(page->body), "torrent") << page->body.substr(0, 400);
  expect_stream(*s, page->body);
}

}  // namespace
}  // namespace kada::test
