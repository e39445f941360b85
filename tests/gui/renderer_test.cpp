// What the renderer choice must not change: the window with the welcome page
// and with a playing video looks the same, pixel for pixel, as with the
// engine's previous default (accelerated compositing, which WebKit's own
// WEBKIT_FORCE_COMPOSITING_MODE switch restores).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gui/fixture.h"
#include "platform/gl_probe.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// The browser box and the play page's video inside it (854 × 488 at its
// top left): the video's frames move with time and are masked.
constexpr kt::Rect kVideo{18, 40, 854, 488};

class RendererLooks : public WithPlayService {
public:
    struct Shots {
        std::vector<std::uint32_t> welcome, playing;
        std::string welcome_png, playing_png;
        int width = 0;
    };

    // The client area once it has stopped changing, the video masked when
    // asked.
    std::vector<std::uint32_t> settled(kt::WindowId w, bool mask_video) {
        kt::Rect r = x->client_rect(w);
        auto grab = [&] {
            auto px = x->pixels(r);
            if (mask_video)
                for (int y = kVideo.y; y < kVideo.y + kVideo.height && y < r.height; ++y)
                    for (int c = kVideo.x; c < kVideo.x + kVideo.width && c < r.width; ++c)
                        px[static_cast<std::size_t>(y * r.width + c)] = 0;
            return px;
        };
        // A composited page may come up well after the window: until then
        // the box is one flat colour, as still as a finished page. So first
        // wait for the page's text, then for the picture to stop changing.
        // (Below the balloon, which stands over the page's top at start.)
        auto drawn = [&] {
            auto px = x->pixels({r.x + kVideo.x, r.y + 200, kVideo.width, 280});
            return std::count_if(px.begin(), px.end(), [&](std::uint32_t p) { return p != px.front(); }) > 1000;
        };
        EXPECT_TRUE(kt::wait_until(drawn, 20s)) << "the page was never drawn; " << x->screenshot("not-drawn");
        std::vector<std::uint32_t> last = grab(), now;
        kt::wait_until(
            [&] {
                std::this_thread::sleep_for(400ms);
                now = grab();
                bool same = now == last;
                last = now;
                return same;
            },
            15s);
        return last;
    }

    Shots shoot(const std::string& tag, const Env& env) {
        Shots s;
        // The pointer left over the play button by an earlier run would
        // start this one with the button lit.
        x->move_pointer(1, 1);
        kt::WindowId w = launch(kt::program_path(), {}, {}, env);
        if (w == 0) return s;
        s.width = x->client_rect(w).width;
        s.welcome = settled(w, false);
        s.welcome_png = x->screenshot("welcome-" + tag);
        paste("http://127.0.0.1:" + std::to_string(kt::play_service_port()) + "/media/sample.webm");
        press_play(w);
        auto [ox, oy] = at(w, 0, 0);
        auto yellow = [&] {
            auto px = x->pixels({ox + kVideo.x, oy + kVideo.y, kVideo.width, kVideo.height});
            return std::count_if(px.begin(), px.end(), [](std::uint32_t p) {
                       int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                       return r > 200 && g > 200 && b < 60;
                   }) > 5000;
        };
        EXPECT_TRUE(kt::wait_until(yellow, 20s)) << tag << ": the sample did not play; " << x->screenshot("no-video-" + tag);
        // The button lit under the pointer fades in and out on a timer of
        // its own: both runs are taken with the pointer away.
        x->move_pointer(1, 1);
        s.playing = settled(w, true);
        s.playing_png = x->screenshot("playing-" + tag);
        app->kill_all();
        app.reset();
        return s;
    }

    struct Diff {
        int count = 0, worst = 0;  // pixels that differ; the largest step of one channel
        kt::Rect box;              // the smallest rectangle holding them
        std::string text;
    };

    static Diff difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
        Diff d;
        if (a.size() != b.size() || width <= 0) {
            d.count = -1;
            d.text = "sizes differ";
            return d;
        }
        std::ostringstream first;
        int left = width, top = 1 << 30, right = -1, bottom = -1;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] == b[i]) continue;
            int px = static_cast<int>(i % static_cast<std::size_t>(width)), py = static_cast<int>(i / static_cast<std::size_t>(width));
            left = std::min(left, px), right = std::max(right, px), top = std::min(top, py), bottom = std::max(bottom, py);
            for (int shift : {0, 8, 16})
                d.worst = std::max(d.worst, std::abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF)));
            if (++d.count <= 5) first << " (" << px << "," << py << ") " << std::hex << a[i] << " vs " << b[i] << std::dec;
        }
        if (d.count == 0) return d;
        d.box = {left, top, right - left + 1, bottom - top + 1};
        std::ostringstream out;
        out << d.count << " pixels differ, within " << d.box.width << "x" << d.box.height << " at (" << left << "," << top
            << "), at most " << d.worst << " levels a channel:" << first.str();
        d.text = out.str();
        return d;
    }

};

// The GL driver's libraries the process has mapped: Mesa's EGL and GLX, and
// the LLVM its software rasteriser runs on.
std::string gl_driver_mapped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line, found;
    while (std::getline(in, line))
        for (const char* lib : {"libEGL_mesa", "libGLX_mesa", "libLLVM"})
            if (line.find(lib) != std::string::npos && found.find(lib) == std::string::npos) found += std::string(found.empty() ? "" : " ") + lib;
    return found;
}

std::string environment_value(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    return "(unset)";
}

// The program's own process loads no GL driver only where nothing it shows
// is ever composited: where the user switched compositing off. Its own
// choice composites the pages after the start page and needs the driver
// from the start (the engine decides once whether it can composite). The
// web process, which draws, loads its own in every case. The environment
// the web process gets is the user's, untouched.
TEST_F(RendererLooks, TheProgramLoadsNoGlDriverOnlyWhereCompositingIsOff) {
    if (kada::platform::gpu_kernel_driver()) GTEST_SKIP() << "this machine has a GPU: the program composites and needs its driver";
    const std::string vendors = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
    struct Case {
        const char* what;
        Env env;
        bool program_maps_driver;
    } cases[] = {
        {"chosen", {}, true},
        {"compositing switched off", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false},
        {"switched off, the user's own vendor list", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"__EGL_VENDOR_LIBRARY_FILENAMES", vendors}}, false},
        {"compositing forced", {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, true},
    };
    for (const auto& c : cases) {
        kt::WindowId w = launch(kt::program_path(), {}, {}, c.env);
        ASSERT_NE(w, 0u) << c.what;
        settled(w, false);  // the welcome page drawn: the web process has its GL by now
        std::vector<pid_t> web;
        ASSERT_TRUE(kt::wait_until([&] { return !(web = kt::descendants_named(app->pid(), "WebKitWebProces")).empty(); }, 10s))
            << c.what;
        EXPECT_EQ(!gl_driver_mapped(app->pid()).empty(), c.program_maps_driver) << c.what << ": " << gl_driver_mapped(app->pid());
        EXPECT_NE(gl_driver_mapped(web.front()).find("libEGL_mesa"), std::string::npos) << c.what << ": the web process draws with GL";
        auto user = c.env.find("__EGL_VENDOR_LIBRARY_FILENAMES");
        EXPECT_EQ(environment_value(web.front(), "__EGL_VENDOR_LIBRARY_FILENAMES"),
                  user == c.env.end() ? "(unset)" : user->second)
            << c.what;
        EXPECT_EQ(environment_value(web.front(), "GDK_GL"), "(unset)") << c.what;
        app->kill_all();
        app.reset();
    }
}

TEST_F(RendererLooks, TheChosenRendererDrawsWhatTheEngineDefaultDrew) {
    Shots chosen = shoot("chosen", {});
    Shots before = shoot("composited", {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}});
    ASSERT_FALSE(chosen.welcome.empty());
    ASSERT_FALSE(before.welcome.empty());
    // The playing page, the video masked, and the whole window around the
    // page: the same pixels.
    Diff playing = difference(chosen.playing, before.playing, chosen.width);
    EXPECT_EQ(playing.count, 0) << playing.text << "; " << chosen.playing_png << " " << before.playing_png;
    // The welcome page's text is drawn by the engine's CPU rasteriser in one
    // case and by its GL one (on llvmpipe here) in the other: the edges of
    // the glyphs come out a few levels apart, never more than a slight
    // shade. Anything else, a moved or missing part, a colour, a corner,
    // shows as a step far larger or as a difference outside the page.
    Diff welcome = difference(chosen.welcome, before.welcome, chosen.width);
    const kt::Rect page{18, 40, 873, 520};
    EXPECT_LE(welcome.worst, 24) << welcome.text << "; " << chosen.welcome_png << " " << before.welcome_png;
    if (welcome.count > 0) {
        EXPECT_TRUE(welcome.box.x >= page.x && welcome.box.y >= page.y &&
                    welcome.box.x + welcome.box.width <= page.x + page.width &&
                    welcome.box.y + welcome.box.height <= page.y + page.height)
            << "outside the page: " << welcome.text << "; " << chosen.welcome_png << " " << before.welcome_png;
    }
}

}  // namespace
