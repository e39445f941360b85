// A magnet link pasted into the real program plays from a seeder of the
// test's own on loopback, through the real bundled service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gui/torrent_fixture.h"

namespace {

TEST_F(WithTorrent, AMagnetLinkPlaysWithItsStatusAndAgainFromTheCacheWithTheSeederGone) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    const std::string link = kada::test::magnet_for(torrent) + "&dn=card.webm" + seeder->peer_param();
    paste(link);
    press_play(w);
    expect_playing(w, "torrent-playing");
    auto ids = streams();
    ASSERT_FALSE(ids.empty()) << kt::read_file(dir.file("requests.log"));
    std::string status = kt::fetch_from_play_port("/status/" + ids.back());
    EXPECT_NE(status.find("\"state\":\"playing\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"name\":\"card.webm\""), std::string::npos) << status;
    // The whole file arrives in the background; then the seeder goes.
    const std::string whole = "\"buffered_bytes\":" + std::to_string(files[0].bytes.size());
    ASSERT_TRUE(kt::wait_until([&] { return kt::fetch_from_play_port("/status/" + ids.back()).find(whole) != std::string::npos; }, 30s))
        << kt::fetch_from_play_port("/status/" + ids.back());
    seeder.reset();

    // The link is still in the box: play it again.
    press_play(w);
    ASSERT_TRUE(kt::wait_until([&] { return streams().size() >= 2; }, 20s)) << kt::read_file(dir.file("requests.log"));
    expect_playing(w, "torrent-from-cache");
    EXPECT_TRUE(app->running());
}

}  // namespace
