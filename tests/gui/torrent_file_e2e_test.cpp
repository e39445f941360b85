// A .torrent file's http link pasted into the real program plays: the
// bundled service fetches the file from a web server of the test's own and
// plays it from the seeder that the file's loopback tracker names.
#include "gui/torrent_fixture.h"

namespace {

class TorrentFileLink : public WithTorrent {};

TEST_F(TorrentFileLink, PlaysWithItsStatus) {
    kada::test::WebServer web;
    web.set("/announce", kada::test::http_answer(200, "text/plain", kada::test::tracker_answer(seeder->port())));
    web.set("/files/card.torrent", kada::test::http_answer(200, "application/x-bittorrent",
                                                           kada::test::with_announce(torrent, web.url("/announce"))));
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste(web.url("/files/card.torrent"));
    press_play(w);
    expect_playing(w, "torrent-file-playing");
    EXPECT_EQ(web.requests("/files/card.torrent"), 1);
    auto ids = streams();
    ASSERT_FALSE(ids.empty()) << kt::read_file(dir.file("requests.log"));
    std::string status = kt::fetch_from_play_port("/status/" + ids.back());
    EXPECT_NE(status.find("\"state\":\"playing\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"name\":\"card.webm\""), std::string::npos) << status;
    EXPECT_GT(seeder->uploaded(), 0u);
    EXPECT_TRUE(app->running());
}

}  // namespace
