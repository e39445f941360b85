// Links of every sort, played by the real program through the real play
// service: HLS, the common containers, links typed with a lone '%', and a
// play service that is not running.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "gui/fixture.h"

namespace {

using namespace std::chrono_literals;

// Makes a media file with GStreamer's tools; the pipeline ends in a sink.
bool gst_launch(const std::string& pipeline) {
    return std::system(("timeout 120 gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1").c_str()) == 0;
}

// A test card of 320 x 240 at 25 frames a second, `frames` long.
std::string test_card(int frames, const std::string& pattern = "smpte") {
    return "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=" + pattern +
           " ! video/x-raw,width=320,height=240,framerate=25/1 ! videoconvert";
}

bool yellow(std::uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 200 && g > 200 && b < 60;
}

// What the player script's address for a failed video looks like in the
// service's log: encodeURIComponent of the address.
std::string component_escaped(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class EveryLink : public ProgramTest {
public:
    // The real play service on the play port, logging every request line.
    void start_play_service() {
        play_service = std::make_unique<kt::Process>(
            nullptr, KT_SERVICE_PROGRAM,
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(kt::play_service_port()), "--log",
                                     logs.file("play.log")});
        ASSERT_TRUE(kt::wait_until([&] { return play_service->stdout_text().find("listening on") != std::string::npos; }))
            << play_service->stderr_text();
    }
    std::string play_log() { return kt::read_file(logs.file("play.log")); }

    // Another service on a free port that serves the test's own files:
    // where the videos come from. Gives "http://127.0.0.1:PORT".
    std::string start_media_server(const std::string& dir) {
        media_service = std::make_unique<kt::Process>(
            nullptr, KT_SERVICE_PROGRAM,
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--media-dir", dir, "--log", logs.file("media.log")});
        std::string port;
        EXPECT_TRUE(kt::wait_until([&] {
            std::string out = media_service->stdout_text();
            auto at = out.find("listening on http://127.0.0.1:");
            if (at == std::string::npos) return false;
            port = out.substr(at + 30);
            port = port.substr(0, port.find_first_not_of("0123456789"));
            return !port.empty();
        })) << media_service->stderr_text();
        return "http://127.0.0.1:" + port;
    }

    // Replaces whatever stands in the input box with `link` and presses play.
    void play(kt::WindowId w, const std::string& link) {
        // The box takes the focus back from the page as it takes the press,
        // and the keys come to it after the click.
        click_client(w, 154 + 200, 8 + 12);
        x->key("a", {"Control_L"});
        paste(link);
        press_play(w);
    }

    // The page area of the browser box.
    std::vector<std::uint32_t> page_pixels(kt::WindowId w, int height = 488) {
        auto [ox, oy] = at(w, 0, 0);
        return x->pixels({ox + 18, oy + 40, 854, height});
    }

    kt::TempDir logs;
    std::unique_ptr<kt::Process> play_service;
    std::unique_ptr<kt::Process> media_service;
};

TEST_F(EveryLink, AnHlsStreamMadeByTheTestPlays) {
    kt::TempDir hls;
    // A white ball moving on black, in one-second MPEG-TS segments.
    ASSERT_TRUE(gst_launch(test_card(250, "ball") + " ! openh264enc gop-size=25 ! h264parse ! mpegtsmux ! hlssink location=" +
                           hls.file("seg%05d.ts") + " playlist-location=" + hls.file("live.m3u8") +
                           " target-duration=1 max-files=0 playlist-length=0"))
        << "gst-launch-1.0 with openh264enc, mpegtsmux and hlssink (gstreamer1.0-plugins-bad) is needed";
    start(1024, 768);
    server.reset();
    start_play_service();
    const std::string media = start_media_server(hls.path());
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    play(w, media + "/media/live.m3u8");
    // The ball shows, and moves: time advances. Only the upper part of
    // the box is looked at, above where the engine draws its controls.
    std::set<std::vector<std::uint32_t>> frames;
    // White as the ball is, not as light as the window's face, which shows
    // through while the page changes; and around it the video's black.
    auto white = [](std::uint32_t p) { return (p & 0xFF) > 240 && ((p >> 8) & 0xFF) > 240 && ((p >> 16) & 0xFF) > 240; };
    auto black = [](std::uint32_t p) { return (p & 0xFF) < 16 && ((p >> 8) & 0xFF) < 16 && ((p >> 16) & 0xFF) < 16; };
    auto watch = [&] {
        auto px = page_pixels(w, 400);
        if (std::count_if(px.begin(), px.end(), white) < 1500) return false;
        if (std::count_if(px.begin(), px.end(), black) < 50000) return false;
        frames.insert(std::move(px));
        return frames.size() > 3;
    };
    EXPECT_TRUE(kt::wait_until(watch, 40s)) << frames.size() << " different frames; service log:\n"
                                            << play_log() << x->screenshot("hls-not-playing");
    x->screenshot("hls-playing");
    EXPECT_EQ(play_log().find("GET /probe?"), std::string::npos) << "the player reported a failure";
    EXPECT_NE(kt::read_file(logs.file("media.log")).find("GET /media/seg00002.ts"), std::string::npos)
        << "the stream was not read on past its start";
}

// The engine decides which containers play. The table is what it reports
// on a page of the test's own, in the program's own box; each link through
// the service must then either play or get the message that the format is
// one the player cannot play (and not "not found" or another reason).
TEST_F(EveryLink, EachContainerPlaysOrGetsTheFormatMessage) {
    kt::TempDir dir;
    struct Container {
        std::string ext;
        std::string pipeline;
        bool picture;
    };
    const std::string card = test_card(100);
    const std::vector<Container> containers = {
        {"avi", card + " ! avenc_mpeg4 ! avimux", true},
        {"mkv", card + " ! vp8enc ! matroskamux", true},
        {"mp4", card + " ! openh264enc ! h264parse ! mp4mux", true},
        {"webm", card + " ! vp8enc ! webmmux", true},
        {"ogv", card + " ! theoraenc ! oggmux", true},
        {"mov", card + " ! openh264enc ! h264parse ! qtmux", true},
        {"flv", card + " ! avenc_flv ! flvmux", true},
        {"ts", card + " ! openh264enc ! h264parse ! mpegtsmux", true},
        {"mp3", "audiotestsrc num-buffers=400 ! audioconvert ! lamemp3enc", false},
        // Windows Media: GStreamer's ASF demuxer is in -ugly, which the
        // project does not install.
        {"wmv", card + " ! avenc_wmv2 ! asfmux", true},
    };
    for (const Container& c : containers)
        ASSERT_TRUE(gst_launch(c.pipeline + " ! filesink location=" + dir.file("c." + c.ext))) << c.ext;
    start(1024, 768);
    const std::string media = start_media_server(dir.path());

    // What the engine says, on a page in the box: each file on a player of
    // its own, reported once it has data or an error.
    std::string page = "<!doctype html><html><body><script>";
    for (const Container& c : containers) {
        page += "(function () { var v = document.createElement('video'); v.muted = true; v.src = '" + media +
                "/media/c." + c.ext + "';"
                "function tell(ok) { new Image().src = '/verdict?" + c.ext + "=' + ok; }"
                "v.addEventListener('loadeddata', function () { tell(1); });"
                "v.addEventListener('error', function () { tell(0); });"
                "document.body.appendChild(v); })();";
    }
    page += "</script></body></html>";
    server->route("/play.php", page);
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    play(w, "verdicts");
    ASSERT_TRUE(server->wait_requests_to("/verdict?", containers.size(), 60s))
        << server->requests_to("/verdict?").size() << " of " << containers.size() << " verdicts";
    std::map<std::string, bool> engine_plays;
    for (const kt::Request& r : server->requests_to("/verdict?")) {
        std::string q = r.target.substr(9);
        engine_plays[q.substr(0, q.find('='))] = q.substr(q.find('=') + 1) == "1";
    }
    ASSERT_EQ(engine_plays.size(), containers.size());
    EXPECT_FALSE(engine_plays["wmv"]) << "the engine plays Windows Media here: the table needs another format it cannot";

    // The same files through the real service.
    server.reset();
    start_play_service();
    for (const Container& c : containers) {
        SCOPED_TRACE(c.ext);
        const std::string link = media + "/media/c." + c.ext;
        play(w, link);
        ASSERT_TRUE(kt::wait_until([&] { return play_log().find("GET /play.php?str=" + link + " ") != std::string::npos; }, 20s))
            << play_log() << x->screenshot("container-not-asked-" + c.ext);
        const std::string probe = "GET /probe?url=" + component_escaped(link) + " ";
        bool failed = false, shown = false;
        kt::wait_until(
            [&] {
                failed = play_log().find(probe) != std::string::npos;
                if (c.picture) {
                    auto px = page_pixels(w);
                    shown = std::count_if(px.begin(), px.end(), yellow) > 5000;
                }
                return failed || shown;
            },
            engine_plays[c.ext] && c.picture ? 30s : 10s);
        x->screenshot("container-" + c.ext);
        if (engine_plays[c.ext]) {
            EXPECT_FALSE(failed) << "the engine plays ." << c.ext << " but the page gave up on it";
            if (c.picture) {
                EXPECT_TRUE(shown) << "no picture";
            }
        } else {
            ASSERT_TRUE(failed) << "the player never asked why ." << c.ext << " failed";
            EXPECT_FALSE(shown);
            // The reason the page was given, asked again as its script asks.
            const std::string answer =
                kt::fetch_from_play_port("/probe?url=" + component_escaped(link), "Sec-Fetch-Site: same-origin\r\n");
            EXPECT_NE(answer.find("{\"reason\":\"format\""), std::string::npos) << answer;
        }
    }
}

// The program sends the link raw; a '%' that starts no escape used to get
// a bare 400 and a blank white box.
TEST_F(EveryLink, LinksWithALonePercentAreShownAndPlayedAsTyped) {
    start(1024, 768);
    server.reset();
    start_play_service();
    kt::RecordingServer videos(0);  // records what the player asks for
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    struct Case {
        std::string link;
        std::string video_target;  // what the player must ask for; "" for no video
    };
    const Case cases[] = {
        {videos.base() + "/100%.mp4", "/100%.mp4"},
        {videos.base() + "/a%zz.mp4", "/a%zz.mp4"},
        {"%", ""},
        // "%%41" is not here: the engine's network layer (GLib's URI
        // normalisation) sends the valid escape %41 as 'A', so the service
        // gets "%A". The service's own tests cover it as received.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        play(w, c.link);
        ASSERT_TRUE(kt::wait_until([&] { return play_log().find("GET /play.php?str=" + c.link + " HTTP/1.1") != std::string::npos; }, 20s))
            << play_log();
        // The page the box got, asked for again.
        const std::string page = kt::fetch_from_play_port("/play.php?str=" + c.link);
        EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page.substr(0, 200);
        if (c.video_target.empty()) {
            EXPECT_NE(page.find("<p class=\"link\">" + c.link + "</p>"), std::string::npos) << page;
        } else {
            EXPECT_NE(page.find("<video src=\"" + c.link + "\""), std::string::npos) << page;
            EXPECT_TRUE(kt::wait_until([&] {
                auto asked = videos.requests_to(c.video_target);
                return std::any_of(asked.begin(), asked.end(), [&](const kt::Request& r) { return r.target == c.video_target; });
            }, 20s)) << "the player did not ask for " << c.video_target;
        }
        // Never a blank box: something is written on it.
        EXPECT_TRUE(kt::wait_until([&] {
            auto px = page_pixels(w);
            return std::count(px.begin(), px.end(), px.front()) < static_cast<long>(px.size()) - 500;
        })) << x->screenshot("percent-blank");
        x->screenshot("percent-" + std::to_string(&c - cases));
    }
}

// The play service stopped: the box shows the program's own page, not the
// engine's English line; started again, the next press of the button plays.
TEST_F(EveryLink, AStoppedServiceGetsTheProgramsOwnPageAndTheNextPressPlays) {
    start(1024, 768);
    server.reset();
    start_play_service();
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(kt::wait_until([&] { return play_log().find("GET /img/1.html ") != std::string::npos; }, 20s));
    play_service.reset();
    play(w, "http://127.0.0.1:" + std::to_string(kt::play_service_port()) + "/media/sample.webm");
    const auto pressed = std::chrono::steady_clock::now();
    // The page's own background fills the box.
    ASSERT_TRUE(kt::wait_until([&] {
        auto px = page_pixels(w);
        return std::count(px.begin(), px.end(), 0xFFF8E1u) > 200000;
    }, 20s)) << x->screenshot("service-down-no-page");
    std::cout << "the program's page showed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count()
              << " ms after the press\n";
    x->screenshot("service-down");

    start_play_service();
    press_play(w);
    EXPECT_TRUE(kt::wait_until([&] {
        auto px = page_pixels(w);
        return std::count_if(px.begin(), px.end(), yellow) > 5000;
    }, 30s)) << x->screenshot("service-back-not-playing");
}

}  // namespace
