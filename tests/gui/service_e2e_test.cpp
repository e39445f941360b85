// The real program against the real bundled play service.
#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <set>

#include "gui/fixture.h"
#include "gui/play_service.h"

namespace {

using namespace std::chrono_literals;

// The sample is a test card: once it shows, the page area holds its
// saturated bars, which neither the welcome page nor an error page has.
// Playing, not a still: the noise patch of the test card changes from
// frame to frame. The sample is short and its page does not loop it: on a
// busy machine it may have run to its end soon after the first frame
// showed, so the patch is watched from that first frame on.
struct TestCard {
    TestCard(kt::XSession* session, int left, int top) : x(session), ox(left), oy(top) {}
    kt::XSession* x;
    int ox, oy;  // the window's top left
    std::set<std::vector<std::uint32_t>> frames;
    bool seen = false;

    bool shown() {
        auto px = x->pixels({ox + 18, oy + 40, 854, 488});
        seen = seen || std::count_if(px.begin(), px.end(), [](std::uint32_t p) {
                           int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                           return r > 200 && g > 200 && b < 60;  // the yellow bar
                       }) > 5000;
        if (seen) frames.insert(x->pixels({ox + 200, oy + 480, 150, 60}));
        return seen;
    }
    bool moved() { return shown() && frames.size() > 1; }
};

TEST_F(WithPlayService, TheSampleLinkPlaysInTheWindow) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste("http://127.0.0.1:" + std::to_string(kt::play_service_port()) + "/media/sample.webm");
    press_play(w);
    auto [ox, oy] = at(w, 0, 0);
    TestCard card{x.get(), ox, oy};
    ASSERT_TRUE(kt::wait_until([&] { return card.shown(); }, 20s)) << x->screenshot("sample-not-shown");
    x->screenshot("sample-playing");
    EXPECT_TRUE(kt::wait_until([&] { return card.moved(); }, 15s))
        << "the video did not move " << x->screenshot("sample-still");
}

// An ftp link pasted and played: the service fetches it from a loopback
// FTP server (with a login, which the window's title never shows) and the
// video moves.
TEST_F(WithPlayService, AnFtpLinkPlaysInTheWindow) {
    kt::TempDir root;
    std::filesystem::create_directories(root.file("private"));
    std::filesystem::copy_file(KT_SAMPLE_MEDIA, root.file("private/clip.webm"));
    const kt::FtpServer ftp = kt::start_ftp_server(root.path(), root.file("connections"));
    ASSERT_FALSE(ftp.port.empty());
    const std::string& port = ftp.port;

    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste("ftp://bob:Pa55word@127.0.0.1:" + port + "/clip.webm");
    press_play(w);
    auto [ox, oy] = at(w, 0, 0);
    TestCard card{x.get(), ox, oy};
    ASSERT_TRUE(kt::wait_until([&] { return card.shown(); }, 30s)) << x->screenshot("ftp-not-shown") << "\n"
                                                                   << kt::read_file(log.file("requests.log"));
    x->screenshot("ftp-playing");
    EXPECT_TRUE(kt::wait_until([&] { return card.moved(); }, 15s))
        << "the video did not move " << x->screenshot("ftp-still");
    const std::string requests = kt::read_file(log.file("requests.log"));
    EXPECT_NE(requests.find("GET /stream/"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("Pa55word"), std::string::npos) << requests;
    EXPECT_TRUE(app->running());
}

// A '#' used to cut the link short: the service got "Part" for
// "Part#2.avi". It goes as %23 and the details page names the file whole.
TEST_F(WithPlayService, ANumberSignInTheLinkReachesTheServiceAndItsDetailsPage) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    const std::string link = "ed2k://|file|Part#2.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/";
    paste(link);
    press_play(w);
    const std::string sent = "/play.php?str=ed2k://|file|Part%232.avi|734003200|0123456789ABCDEF0123456789ABCDEF|/";
    ASSERT_TRUE(kt::wait_until([&] {
        return kt::read_file(log.file("requests.log")).find("GET " + sent + " HTTP/1.1") != std::string::npos;
    })) << kt::read_file(log.file("requests.log"));
    std::this_thread::sleep_for(1s);
    x->screenshot("number-sign-details");
    std::string page = kt::fetch_from_play_port(sent);
    EXPECT_NE(page.find("Part#2.avi"), std::string::npos) << page;
    EXPECT_EQ(page.find("Part%232.avi"), std::string::npos);
}

TEST_F(WithPlayService, AHostileLinkIsShownAsTextOnThePlayPage) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(1s);
    std::string before = x->screenshot("welcome-page");
    paste("<script>document.body.style.background='#ff00ff'</script>");
    press_play(w);
    std::this_thread::sleep_for(3s);
    auto [ox, oy] = at(w, 0, 0);
    auto px = x->pixels({ox + 18, oy + 40, 854, 488});
    EXPECT_EQ(std::count(px.begin(), px.end(), 0xFF00FFu), 0) << x->screenshot("hostile-link");
    EXPECT_TRUE(app->running());
}

}  // namespace
