// A seek in the real program, as a user makes it: a click on the middle of
// the video's timeline, for a magnet link (a seeder of the test's own) and
// an ftp link (an FTP server of the test's own), through the real service.
//
// Where the video is, is read off the screen: every frame of the test's
// video shows its own number as a row of black and white blocks, so the
// picture itself says the player's current time, with nothing added to
// the page. The service's log says where the player read the stream from.
#include <algorithm>
#include <cctype>
#include <thread>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "gui/fixture.h"
#include "gui/play_service.h"
#include "torrent_harness.hpp"

namespace {

using namespace std::chrono_literals;

// Three minutes: playing on by itself from the start, the video is far from
// the middle for longer than a seek can take.
constexpr int kWidth = 320, kHeight = 180, kFps = 10, kFrames = 1800;
constexpr int kBlock = 20;       // a code block is 20 x 60 pixels of the video
constexpr int kCodeBits = 11;    // frames 0 to 2047
// Blocks: white, black (a frame is only read when they are there), then
// the frame number's bits, highest first, on grey. Below them, noise, so
// that the file has some size (7 MB at 300 kbit/s). The seeder and the FTP
// server send it at about 160 KB/s, four times as fast as it plays: the
// player, which reads ahead as fast as it can, has half of it some 20 s
// after the start, well after the test seeks to the middle, so that it
// must read the stream again from there; and after the seek, while the
// read ahead from before it goes on beside the new one (over ftp, one
// control connection takes them in turn), there is still enough to play on.
constexpr int kFirstBit = 2;

// Writes the video with GStreamer: raw frames from a small Python script,
// a key frame each second so that a seek lands where it is asked to.
bool make_coded_video(const std::string& path) {
    const std::string script =
        "import os, sys\n"
        "W, H, B = " + std::to_string(kWidth) + ", " + std::to_string(kHeight) + ", " + std::to_string(kBlock) + "\n"
        "out = sys.stdout.buffer\n"
        "for n in range(" + std::to_string(kFrames) + "):\n"
        "    blocks = [1, 0] + [(n >> (" + std::to_string(kCodeBits - 1) + " - i)) & 1 for i in range(" +
        std::to_string(kCodeBits) + ")]\n"
        "    top = b''.join((b'\\xff\\xff\\xff' if bit else b'\\x00\\x00\\x00') * B for bit in blocks)\n"
        "    top += b'\\x40\\x40\\x40' * (W - B * len(blocks))\n"
        "    out.write(top * 60 + os.urandom(W * (H - 60) * 3))\n";
    const std::string script_path = path + ".py";
    std::ofstream(script_path) << script;
    const std::string cmd = "python3 " + script_path + " | gst-launch-1.0 -q fdsrc fd=0 ! rawvideoparse format=rgb width=" +
                            std::to_string(kWidth) + " height=" + std::to_string(kHeight) + " framerate=" +
                            std::to_string(kFps) + "/1 ! videoconvert ! vp8enc deadline=1 target-bitrate=300000 "
                            "keyframe-max-dist=" + std::to_string(kFps) + " ! webmmux ! filesink location=" + path;
    return std::system(cmd.c_str()) == 0;
}

class Seeking : public ProgramTest {
public:
    void SetUp() override {
        x = std::make_unique<kt::XSession>();
        std::filesystem::create_directories(dir.file("ftp/private"));  // the login's home, which the server needs
        // The FTP server sends a file named slow* at about 160 KiB/s.
        video = dir.file("ftp/slow-coded.webm");
        ASSERT_TRUE(make_coded_video(video));
        std::ifstream in(video, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        size = bytes.str().size();
        ASSERT_GT(size, 100000u);
        files = {{{"slow-coded.webm"}, bytes.str(), ""}};
        service = kt::start_torrent_service(dir);
        ASSERT_TRUE(service);
    }

    // The frame number on the screen, or -1 when the picture holds no code.
    int frame_shown(kt::WindowId w) {
        // The page's video box is 854 x 488 at (18, 40) of the window; the
        // picture keeps its shape, so it fills the width and is centred.
        const double scale = 854.0 / kWidth;
        auto [ox, oy] = at(w, 18, 40 + static_cast<int>((488 - kHeight * scale) / 2));
        auto bit = [&](int block) {
            const int cx = ox + static_cast<int>((block * kBlock + kBlock / 2) * scale);
            const int cy = oy + static_cast<int>(30 * scale);
            auto px = x->pixels({cx - 3, cy - 3, 7, 7});
            int bright = 0, dark = 0;
            for (std::uint32_t p : px) {
                const int luma = (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
                bright += luma > 200;
                dark += luma < 55;
            }
            const int n = static_cast<int>(px.size());
            return bright == n ? 1 : dark == n ? 0 : -1;
        };
        if (bit(0) != 1 || bit(1) != 0) return -1;
        int frame = 0;
        for (int i = 0; i < kCodeBits; ++i) {
            const int b = bit(kFirstBit + i);
            if (b < 0) return -1;
            frame = frame * 2 + b;
        }
        return frame < kFrames ? frame : -1;
    }

    // Where the player read the stream from, by the service's log, in the
    // requests after its first `from` bytes.
    std::vector<std::uint64_t> stream_reads(std::size_t from = 0) {
        std::vector<std::uint64_t> out;
        const std::string log = kt::read_file(dir.file("requests.log"));
        std::regex re("GET /stream/[0-9a-f]{32} HTTP/1\\.1 \\(Range: bytes=([0-9]+)-");
        for (std::sregex_iterator it(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(), re), end;
             it != end; ++it)
            out.push_back(std::stoull((*it)[1]));
        return out;
    }

    // Waits for the video to play, clicks the middle of its timeline, and
    // checks that it plays on from about the middle.
    void seek_to_the_middle(kt::WindowId w, const std::string& name) {
        int first = -1, later = -1;
        ASSERT_TRUE(kt::wait_until([&] {
            const int f = frame_shown(w);
            if (f < 0) return false;
            if (first < 0) first = f;
            later = f;
            return later > first;
        }, 60s)) << "the video did not play " << x->screenshot(name + "-not-playing") << " frame " << first << "\n"
                 << kt::read_file(dir.file("requests.log"));
        ASSERT_LT(later, kFrames / 5) << "played too far before the seek to show it";

        // The controls show while the pointer is on the video; the timeline
        // runs along their bar.
        auto [cx, cy] = at(w, 18 + 427, 40 + 244);
        x->move_pointer(cx, cy);
        // They fade in over a moment, on a picture of noise where no look
        // at the screen can tell them: a second for them to be there.
        std::this_thread::sleep_for(1s);
        x->screenshot(name + "-controls");
        auto [tx, ty] = at(w, kTimelineMiddleX, kTimelineY);
        const int before = frame_shown(w) >= 0 ? frame_shown(w) : later;
        const std::size_t logged = kt::read_file(dir.file("requests.log")).size();
        const auto clicked = std::chrono::steady_clock::now();
        x->click(tx, ty);
        // A frame from the middle, further on than playing on from where it
        // was could have gone (3 s to spare), and then a later one.
        int landed = -1, after = -1;
        EXPECT_TRUE(kt::wait_until([&] {
            const int f = frame_shown(w);
            const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
            if (landed < 0 && f >= kFrames * 3 / 10 && f <= kFrames * 7 / 10 && f > before + (since + 3) * kFps) {
                landed = f;
            } else if (landed >= 0 && f > landed) {
                after = f;
            }
            return after > landed && landed >= 0;
        }, 40s)) << "no play from the middle: was at " << before << ", landed " << landed << " "
                 << x->screenshot(name + "-after-seek");
        x->screenshot(name + "-seeked");
        // On a loaded machine the player may have read ahead past the
        // middle before it played much, land from what it holds, and ask
        // for the middle again only after: the read is waited for.
        EXPECT_TRUE(kt::wait_until([&] {
            const auto reads = stream_reads(logged);
            return std::any_of(reads.begin(), reads.end(), [&](std::uint64_t r) {
                return r >= size * 3 / 10 && r <= size * 7 / 10;
            });
        }, 30s)) << "no read from the middle of " << size << " bytes after the click:\n"
                 << kt::read_file(dir.file("requests.log"));
        EXPECT_TRUE(app->running());
    }

    // The middle of the timeline in the window's client area, as the
    // engine's media controls lay it out on the 854 x 488 video.
    static constexpr int kTimelineMiddleX = 18 + 442, kTimelineY = 40 + 467;

    kt::TempDir dir;
    std::string video;
    std::uint64_t size = 0;
    std::vector<kada::test::TorrentFileSpec> files;
    std::unique_ptr<kt::Process> service;
};

TEST_F(Seeking, AClickOnTheMiddleOfTheTimelinePlaysATorrentFromThere) {
    auto torrent = kada::test::build_torrent("slow-coded.webm", files, 64 * 1024, true);
    kada::test::Seeder seeder(torrent, files, dir.file("seeder"));
    seeder.set_upload_limit(160 * 1024);
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste(kada::test::magnet_for(torrent) + "&dn=slow-coded.webm" + seeder.peer_param());
    press_play(w);
    seek_to_the_middle(w, "torrent-seek");
}

TEST_F(Seeking, AClickOnTheMiddleOfTheTimelinePlaysAnFtpFileFromThere) {
    const kt::FtpServer ftp = kt::start_ftp_server(dir.file("ftp"), dir.file("ftp-connections"));
    ASSERT_FALSE(ftp.port.empty());
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    paste("ftp://127.0.0.1:" + ftp.port + "/slow-coded.webm");
    press_play(w);
    seek_to_the_middle(w, "ftp-seek");
}

}  // namespace
