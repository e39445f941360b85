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
// frame to frame (watched above the controls' bar, whose showing and
// fading would change the picture too). The sample is short and its page
// does not loop it: on a busy machine the box may first show it at its
// end, so the patch is watched from that first frame on, and a sample
// still for longer than it runs is played again as a user would, with the
// controls' play button.
struct TestCard {
    TestCard(kt::XSession* session, int left, int top) : x(session), ox(left), oy(top) {}
    kt::XSession* x;
    int ox, oy;  // the window's top left
    std::set<std::vector<std::uint32_t>> frames;
    bool seen = false;
    int replays = 0;

    bool shown() {
        auto px = x->pixels({ox + 18, oy + 40, 854, 488});
        seen = seen || std::count_if(px.begin(), px.end(), [](std::uint32_t p) {
                           int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                           return r > 200 && g > 200 && b < 60;  // the yellow bar
                       }) > 5000;
        if (seen) frames.insert(x->pixels({ox + 18 + 190, oy + 40 + 370, 130, 40}));
        return seen;
    }
    bool moved() { return shown() && frames.size() > 1; }

    // Whether it moves within `timeout` of now, played again each time it
    // has stood still for longer than the whole sample runs.
    bool moves(std::chrono::seconds timeout) {
        constexpr auto kLongerThanTheSample = 8s;
        auto still_since = std::chrono::steady_clock::now();
        return kt::wait_until([&] {
            if (moved()) return true;
            if (std::chrono::steady_clock::now() - still_since > kLongerThanTheSample) {
                x->click(ox + 18 + 62, oy + 40 + 467);  // the controls' play button
                ++replays;
                still_since = std::chrono::steady_clock::now();
            }
            return false;
        }, timeout);
    }
};

// The text of the page the window shows, as a user would take it: a click
// on the page (where the play page has no link), select all, copy. Waits
// until the copy holds the page's own words `heading` (so that a page still
// loading is waited for, and a copy of the input box, which holds the link
// too, is never taken for the page's) and gives what was copied last.
std::string page_text_once_it_holds(ProgramTest& t, kt::WindowId w, const std::string& heading) {
    std::string text;
    kt::wait_until(
        [&] {
            t.click_client(w, 18 + 840, 40 + 470);
            t.x->key("a", {"Control_L"});
            t.x->key("c", {"Control_L"});
            text = t.x->clipboard_text();
            return text.find(heading) != std::string::npos;
        },
        30s);
    return text;
}

TEST_F(WithPlayService, TheSampleLinkPlaysInTheWindow) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste("http://127.0.0.1:" + std::to_string(kt::play_service_port()) + "/media/sample.webm");
    press_play(w);
    auto [ox, oy] = at(w, 0, 0);
    TestCard card{x.get(), ox, oy};
    // A page load and the first decoded frame: seconds when quiet, far more
    // on a loaded two-core machine (seen past 20 s at a load of 18).
    ASSERT_TRUE(kt::wait_until([&] { return card.shown(); }, 60s))
        << x->screenshot("sample-not-shown") << "\n" << kt::read_file(log.file("requests.log"));
    x->screenshot("sample-playing");
    EXPECT_TRUE(card.moves(60s)) << "the video did not move, played again " << card.replays << " times "
                                 << x->screenshot("sample-still");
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
    ASSERT_TRUE(kt::wait_until([&] { return card.shown(); }, 60s)) << x->screenshot("ftp-not-shown") << "\n"
                                                                   << kt::read_file(log.file("requests.log"));
    x->screenshot("ftp-playing");
    EXPECT_TRUE(card.moves(60s)) << "the video did not move, played again " << card.replays << " times "
                                 << x->screenshot("ftp-still");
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
    std::string page = page_text_once_it_holds(*this, w, "文件名");
    ASSERT_NE(page.find("文件名"), std::string::npos) << "no details page: " << page;
    x->screenshot("number-sign-details");
    EXPECT_NE(page.find("Part#2.avi"), std::string::npos) << page;
    EXPECT_EQ(page.find("Part%232.avi"), std::string::npos) << page;
}

// The link is markup meant to run: the play page must show it, as it is, as
// text, and nothing of it may run.
TEST_F(WithPlayService, AHostileLinkIsShownAsTextOnThePlayPage) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    const std::string link = "<script>document.body.style.background='#ff00ff'</script><b>bold</b>";
    paste(link);
    press_play(w);
    std::string page = page_text_once_it_holds(*this, w, "收到的链接");
    ASSERT_NE(page.find("收到的链接"), std::string::npos) << "no play page: " << page;
    EXPECT_NE(page.find(link), std::string::npos) << "not shown as text:\n" << page;
    auto [ox, oy] = at(w, 0, 0);
    auto px = x->pixels({ox + 18, oy + 40, 854, 488});
    EXPECT_EQ(std::count(px.begin(), px.end(), 0xFF00FFu), 0) << x->screenshot("hostile-link");
    EXPECT_TRUE(app->running());
}

// The player page's script writes its failure message into the page: a
// link full of markup must stay text there in the real engine, whatever way
// the script builds the message (quoting the address, or decoding it for
// reading). The page's policy lets no script run and no image load that it
// did not bring, so markup turned into elements shows only as text gone
// missing: wherever the page quotes the address, its markup must be there
// as text. Were the policy ever loosened, such markup would also fetch /x
// and /injected from the service.
TEST_F(WithPlayService, ThePlayersFailureMessageKeepsTheLinkAsText) {
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    const std::string base = "http://127.0.0.1:" + std::to_string(kt::play_service_port());
    const std::string markup = "<img src=/x onerror=fetch('/injected')>";
    paste(base + "/media/none.webm?" + markup + "&\">" + markup);
    press_play(w);
    // No such file: the service says so (its probe of the address gets 404).
    std::string page = page_text_once_it_holds(*this, w, "找不到这个视频");
    ASSERT_NE(page.find("找不到这个视频"), std::string::npos)
        << page << x->screenshot("player-failure") << "\nthe service's log:\n" << kt::read_file(log.file("requests.log"))
        << app->stderr_text();
    if (page.find("none.webm") != std::string::npos) {
        EXPECT_TRUE(page.find(markup) != std::string::npos || page.find("%3Cimg") != std::string::npos)
            << "the address is quoted without its markup:\n" << page;
    }
    // Whatever the page started loading has reached the service before the
    // next page's request does: the same link played again.
    auto plays = [&] {
        const std::string all = kt::read_file(log.file("requests.log"));
        std::size_t n = 0;
        for (std::size_t at = 0; (at = all.find("GET /play.php?str=", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    ASSERT_EQ(plays(), 1u);
    press_play(w);
    ASSERT_TRUE(kt::wait_until([&] { return plays() == 2; })) << kt::read_file(log.file("requests.log"));
    const std::string requests = kt::read_file(log.file("requests.log"));
    EXPECT_EQ(requests.find("GET /x "), std::string::npos) << requests;
    EXPECT_EQ(requests.find("GET /injected "), std::string::npos) << requests;
}

}  // namespace
