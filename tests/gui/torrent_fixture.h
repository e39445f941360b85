// The real program and the bundled service with a torrent of a test card
// seeded on loopback: the fixture of the torrent tests.
#pragma once

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "gui/fixture.h"
#include "gui/play_service.h"
#include "torrent_harness.hpp"

namespace {

using namespace std::chrono_literals;

class WithTorrent : public ProgramTest {
public:
    void SetUp() override {
        x = std::make_unique<kt::XSession>();
        // A 20 s test card, made here: the same card as the bundled sample.
        video = dir.file("card.webm");
        std::string cmd = "gst-launch-1.0 -q webmmux name=mux ! filesink location=" + video +
                          " videotestsrc num-buffers=500 pattern=smpte horizontal-speed=4 ! "
                          "video/x-raw,width=320,height=180,framerate=25/1 ! videoconvert ! "
                          "vp8enc deadline=1 target-bitrate=300000 keyframe-max-dist=25 ! queue ! mux.";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(video, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files = {{{"card.webm"}, bytes.str(), ""}};
        ASSERT_GT(files[0].bytes.size(), 100000u);
        torrent = kada::test::build_torrent("card.webm", files, 32 * 1024, true);
        seeder = std::make_unique<kada::test::Seeder>(torrent, files, dir.file("seeder"));
        // Every torrent session of the test stays on loopback.
        service = kt::start_torrent_service(dir);
        ASSERT_TRUE(service);
    }

    // The stream ids the program's page asked for, in order.
    std::vector<std::string> streams() {
        std::vector<std::string> ids;
        std::string log = kt::read_file(dir.file("requests.log"));
        std::regex re("GET /stream/([0-9a-f]{32}) ");
        for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
            if (ids.empty() || ids.back() != (*it)[1]) ids.push_back((*it)[1]);
        }
        return ids;
    }

    // Waits for the test card and for it to move.
    void expect_playing(kt::WindowId w, const std::string& name) {
        auto [ox, oy] = at(w, 0, 0);
        std::set<std::vector<std::uint32_t>> frames;
        bool shown = false;
        auto watch = [&] {
            auto px = x->pixels({ox + 18, oy + 40, 854, 488});
            shown = shown || std::count_if(px.begin(), px.end(), [](std::uint32_t p) {
                                 int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                                 return r > 200 && g > 200 && b < 60;
                             }) > 5000;
            if (shown) frames.insert(x->pixels({ox + 18, oy + 100, 854, 200}));
            return shown;
        };
        ASSERT_TRUE(kt::wait_until(watch, 40s)) << x->screenshot(name + "-not-shown") << "\n" << service->stderr_text();
        // As long as it was given to show: on a loaded machine the player
        // may hold a frame for many seconds with the whole file buffered.
        EXPECT_TRUE(kt::wait_until([&] { return watch() && frames.size() > 2; }, 40s))
            << "the video did not move " << x->screenshot(name + "-still") << "\nrequests:\n"
            << kt::read_file(dir.file("requests.log")) << "service:\n" << service->stderr_text();
        x->screenshot(name);
    }

    kt::TempDir dir;
    std::string video;
    std::vector<kada::test::TorrentFileSpec> files;
    kada::test::BuiltTorrent torrent;
    std::unique_ptr<kada::test::Seeder> seeder;
    std::unique_ptr<kt::Process> service;
};

}  // namespace
