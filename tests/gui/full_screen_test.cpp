// Full screen for the page's video: the browser box alone over the monitor,
// and everything exactly back afterwards.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "gui/fixture.h"

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace kt {

// Found by argument lookup, for comparisons and messages.
inline bool operator==(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

}  // namespace kt

namespace {

using namespace std::chrono_literals;

// The size hints as the manager reads them: WM_NORMAL_HINTS's 18 fields,
// flags first, the obsolete place and size among them.
std::vector<long> normal_hints(Display* d, kt::WindowId w) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XA_WM_NORMAL_HINTS, 0, 18, False, XA_WM_SIZE_HINTS, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        XFree(data);
    }
    return out;
}

std::string hints_text(const std::vector<long>& h) {
    std::string out;
    for (long v : h) out += std::to_string(v) + " ";
    return out;
}

// The window as the X server and the manager see it.
struct Geometry {
    kt::Rect client;
    std::array<long, 4> frame{};
    bool fixed = false;
    std::vector<long> hints;
};

bool yellow(std::uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 180 && g > 180 && b < 80;
}

class FullScreen : public ProgramTest {
public:
    // Xvfb of the given size, the bundled play service for the video, and
    // a play page whose video asks for full screen when clicked and leaves
    // it on the key Q.
    void open_player(int width, int height, const std::vector<kt::Rect>& monitors = {},
                     kt::Manager manager = kt::Manager::Openbox) {
        start(width, height, manager);
        if (!monitors.empty()) x->set_monitors(monitors);
        service = std::make_unique<kt::Process>(nullptr, KT_SERVICE_PROGRAM,
                                                std::vector<std::string>{"--listen", "127.0.0.1:0"});
        std::string port;
        ASSERT_TRUE(kt::wait_until([&] {
            std::string out = service->stdout_text();
            auto at = out.find("listening on http://127.0.0.1:");
            if (at == std::string::npos) return false;
            port = out.substr(at + 30);
            port = port.substr(0, port.find_first_not_of("0123456789"));
            return !port.empty();
        })) << service->stderr_text();
        server->route("/play.php",
                      "<!doctype html><html><body style='margin:0;background:#000'>"
                      "<video id=v src='http://127.0.0.1:" + port + "/media/sample.webm' autoplay muted "
                      "width=854 height=488 style='display:block'></video><script>"
                      "var v = document.getElementById('v');"
                      // Played on by seeking back shortly before its end
                      // rather than with the loop attribute: with that, the
                      // engine's player on this GStreamer now and then stops
                      // at the loop point for many seconds, time and picture
                      // alike, while it goes on fetching the clip (one to six
                      // stops a minute in a page that only plays the clip;
                      // none in six minutes this way). Letting it end and
                      // playing again would bring the engine's controls back
                      // over the video at each end.
                      "v.addEventListener('timeupdate', function () {"
                      "  if (v.currentTime > v.duration - 0.4) v.currentTime = 0; });"
                      // On a busy machine the last 0.4 s may pass with no
                      // time update: the clip ends, stops at its start once
                      // the seek above comes, and is started again here.
                      "v.addEventListener('ended', function () { v.currentTime = 0; v.play(); });"
                      "v.addEventListener('dblclick', function () { if (!document.fullscreenElement) v.requestFullscreen(); });"
                      "document.addEventListener('keydown', function (e) {"
                      "  if (e.key == 'q' && document.fullscreenElement) document.exitFullscreen(); });"
                      // What the player says it does, for a failure's message.
                      "setInterval(function () { new Image().src = '/tick?t=' + v.currentTime + '&paused=' + v.paused"
                      "  + '&ready=' + v.readyState + '&frames=' + v.getVideoPlaybackQuality().totalVideoFrames"
                      "  + '&full=' + (document.fullscreenElement ? 1 : 0) + '&page=' + innerWidth + 'x' + innerHeight"
                      "  + '&seen=' + document.visibilityState; }, 500);"
                      "</script></body></html>");
        // Without a manager the keys go to the window under the pointer,
        // which the program's window is once it is drawn.
        w = launch();
        ASSERT_NE(w, 0u);
        x->type_ascii("v");
        press_play(w);
        auto [ox, oy] = at(w, 0, 0);
        ASSERT_TRUE(kt::wait_until(
            [&] {
                auto px = x->pixels({ox + 18, oy + 40, 854, 488});
                return std::count_if(px.begin(), px.end(), yellow) > 5000;
            },
            20s))
            << x->screenshot("full-screen-video-not-shown") << "\n" << player_state() << app->stderr_text();
    }

    Geometry geometry() {
        return {x->client_rect(w), x->frame_extents(w).value_or(std::array<long, 4>{}), x->fixed_size(w),
                normal_hints(x->dpy(), w)};
    }

    // The window's client area as pixels, the page's own box (where the
    // video plays, frame by frame) painted over with one value.
    std::vector<std::uint32_t> window_pixels_but_video() {
        kt::Rect c = x->client_rect(w);
        auto px = x->pixels(c);
        for (int y = 40; y < 528 && y < c.height; ++y)
            for (int i = 18; i < 872 && i < c.width; ++i) px[static_cast<std::size_t>(y * c.width + i)] = 0;
        return px;
    }

    // A click into the page: the focus and the pointer where they will be
    // when full screen begins and ends.
    // Also waits until the window has its exact size, which the program may
    // set only once the manager has told it the frame.
    void focus_page() {
        click_client(w, 18 + 427, 40 + 244);
        // Not a wait for something: the page must count this click apart
        // from the double click that comes next.
        std::this_thread::sleep_for(kt::kPastDoubleClick);
        ASSERT_TRUE(kt::wait_until(
            [&] {
                kt::Rect outer = x->outer_rect(w);
                return outer.width == 900 && outer.height == 600;
            },
            15s))
            << "outer " << x->outer_rect(w) << " " << x->screenshot("full-screen-never-sized");
        // And painted at that size: two looks a moment apart agree.
        auto last = window_pixels_but_video();
        kt::wait_until(
            [&] {
                std::this_thread::sleep_for(300ms);
                auto now = window_pixels_but_video();
                bool same = now == last;
                last = std::move(now);
                return same;
            },
            15s);
    }

    // Two presses the X server spaces itself, well within the double-click
    // time however late this process runs.
    void double_click_video() {
        auto [sx, sy] = at(w, 18 + 427, 40 + 244);
        x->clicks(sx, sy, 2);
    }

    // Double-clicks the video, waits until the window covers the monitor.
    void enter(const kt::Rect& monitor) {
        double_click_video();
        bool covered = kt::wait_until([&] { return x->client_rect(w) == monitor; }, 10s);
        ASSERT_TRUE(covered) << "client " << x->client_rect(w) << " monitor " << monitor << "\n"
                             << x->screenshot("full-screen-not-entered");
        // The video has taken the whole window once its picture reaches
        // both of the monitor's edges on the long (horizontal) side, over
        // at least half of its letterboxed height (its card's upper bars,
        // two thirds of it, are never dark), with the letterbox's black
        // above it. Before the page has laid the video out at full screen
        // it sits at the top left at its window size: the right edge and
        // the top rows show something else. The card scrolls sideways,
        // so which bar is at an edge depends on the moment; a look for one
        // colour there missed under load, when the picture may stand still
        // for seconds at a frame whose edge showed another bar.
        const int video_height = monitor.width * 180 / 320, letterbox = (monitor.height - video_height) / 2;
        ASSERT_GT(letterbox, 8);
        ASSERT_TRUE(kt::wait_until(
            [&] {
                auto brightest = [](std::uint32_t p) { return std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}); };
                auto left = x->pixels({monitor.x, monitor.y, 12, monitor.height});
                auto right = x->pixels({monitor.x + monitor.width - 12, monitor.y, 12, monitor.height});
                auto row_is = [&](int y, auto pred) {
                    auto l = left.begin() + y * 12, r = right.begin() + y * 12;
                    return std::all_of(l, l + 12, pred) && std::all_of(r, r + 12, pred);
                };
                auto lit = [&](std::uint32_t p) { return brightest(p) > 60; };
                auto dark = [&](std::uint32_t p) { return brightest(p) < 24; };
                for (int y = 0; y < letterbox - 4; ++y)
                    if (!row_is(y, dark)) return false;
                int rows = 0;
                for (int y = letterbox; y < letterbox + video_height; ++y) rows += row_is(y, lit);
                return rows >= video_height / 2;
            },
            10s))
            << x->screenshot("full-screen-video-not-at-edges") << "\n" << player_state();
    }

    // Nothing of the program's other controls shows: above and below the
    // letterboxed video the monitor is black, where the input row and the
    // footer would be (once the engine's own media controls have faded).
    void expect_nothing_but_the_video(const kt::Rect& monitor) {
        int bar = (monitor.height - monitor.width * 180 / 320) / 2 - 4;
        ASSERT_GT(bar, 40);
        std::vector<kt::Rect> bands = {{monitor.x, monitor.y, monitor.width, bar},
                                       {monitor.x, monitor.y + monitor.height - bar, monitor.width, bar}};
        auto lit = [&](const kt::Rect& band) {
            auto px = x->pixels(band);
            return std::count_if(px.begin(), px.end(), [](std::uint32_t p) { return p != 0; });
        };
        kt::wait_until([&] { return lit(bands[0]) == 0 && lit(bands[1]) == 0; }, 10s);
        for (const auto& band : bands) EXPECT_EQ(lit(band), 0) << "something over the video at " << band;
    }

    // The size hints too, flag for flag and field for field, unless another
    // client wrote hints of its own meanwhile.
    void expect_restored(const Geometry& before, const std::vector<std::uint32_t>& pixels_before,
                         const std::string& shot, bool same_hints = true) {
        ASSERT_TRUE(kt::wait_until(
            [&] {
                Geometry g = geometry();
                return g.client == before.client && g.frame == before.frame && g.fixed &&
                       (!same_hints || g.hints == before.hints);
            },
            10s))
            << "client " << x->client_rect(w) << " before " << before.client << ", size hints "
            << x->size_hints(w) << " (" << hints_text(normal_hints(x->dpy(), w)) << "; before "
            << hints_text(before.hints) << ")\n"
            << x->screenshot(shot) << "\n" << app->stderr_text();
        // And it stays so: a late configure from the toolkit or the manager
        // announces nothing beforehand, so a moment is given for one to show.
        std::this_thread::sleep_for(500ms);
        Geometry after = geometry();
        EXPECT_EQ(after.client, before.client);
        EXPECT_EQ(after.frame, before.frame);
        EXPECT_TRUE(after.fixed);
        if (same_hints) {
            ASSERT_EQ(before.hints.size(), 18u);
            EXPECT_EQ(hints_text(after.hints), hints_text(before.hints)) << "size hints: flags first";
        }
        kt::Rect outer = x->outer_rect(w);
        EXPECT_EQ(outer.width, 900);
        EXPECT_EQ(outer.height, 600);
        // Repainted once the toolkit and the engine have caught up.
        kt::wait_until([&] { return window_pixels_but_video() == pixels_before; }, 15s);
        auto now = window_pixels_but_video();
        std::size_t differ = 0;
        kt::Rect c = x->client_rect(w);
        int x0 = c.width, y0 = c.height, x1 = -1, y1 = -1;
        for (std::size_t i = 0; i < now.size() && i < pixels_before.size(); ++i)
            if (now[i] != pixels_before[i]) {
                ++differ;
                int px = static_cast<int>(i) % c.width, py = static_cast<int>(i) / c.width;
                x0 = std::min(x0, px), y0 = std::min(y0, py), x1 = std::max(x1, px), y1 = std::max(y1, py);
            }
        EXPECT_EQ(now.size(), pixels_before.size());
        EXPECT_EQ(differ, 0u) << "between " << x0 << "," << y0 << " and " << x1 << "," << y1 << " "
                              << x->screenshot(shot);
        x->screenshot(shot);
    }

    // The video goes on: its moving patch changes.
    void expect_playing() {
        auto [ox, oy] = at(w, 0, 0);
        std::set<std::vector<std::uint32_t>> frames;
        // The player may stop to buffer for a while on a busy machine: its
        // reports kept the same time, not enough data at hand, for over 15 s
        // at a load of 15 on two cores.
        EXPECT_TRUE(kt::wait_until(
            [&] {
                frames.insert(x->pixels({ox + 18, oy + 40, 854, 488}));
                return frames.size() > 1;
            },
            60s))
            << "the video stopped " << x->screenshot("full-screen-video-still") << "\n" << player_state();
    }

    // The player on a 1024 × 768 screen, then in full screen; the window's
    // geometry and pixels from before.
    std::pair<Geometry, std::vector<std::uint32_t>> full_screen_on_a_small_screen() {
        open_player(1024, 768);
        focus_page();
        std::pair<Geometry, std::vector<std::uint32_t>> before{geometry(), window_pixels_but_video()};
        enter({0, 0, 1024, 768});
        return before;
    }

    // The player's last reports: a still or black picture with the time and
    // the frames shown going on is the video not drawn, not the player
    // stuck; whether the page is in full screen, at which size, and seen.
    std::string player_state() {
        auto ticks = server->requests_to("/tick");
        std::string out;
        for (std::size_t i = ticks.size() > 8 ? ticks.size() - 8 : 0; i < ticks.size(); ++i)
            out += ticks[i].target + "\n";
        return out;
    }

    kt::WindowId w = 0;
    std::unique_ptr<kt::Process> service;
};

struct Case {
    int width, height;
    bool by_escape;
    kt::Manager manager = kt::Manager::Openbox;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.width << "x" << c.height << " " << kt::manager_name(c.manager); }

class FullScreenLeave : public FullScreen, public ::testing::WithParamInterface<Case> {};

TEST_P(FullScreenLeave, CoversTheMonitorAndComesBackExactly) {
    const Case& c = GetParam();
    open_player(c.width, c.height, {}, c.manager);
    focus_page();
    Geometry before = geometry();
    ASSERT_TRUE(before.fixed);
    auto pixels_before = window_pixels_but_video();
    x->screenshot("full-screen-before-" + std::to_string(c.width) + "-" + kt::manager_name(c.manager));

    kt::Rect monitor{0, 0, c.width, c.height};
    enter(monitor);
    expect_nothing_but_the_video(monitor);
    x->screenshot("full-screen-" + std::to_string(c.width) + "-" + kt::manager_name(c.manager));
    EXPECT_TRUE(app->running());

    if (c.by_escape) x->key("Escape");
    else x->key("q");
    expect_restored(before, pixels_before,
                    std::string("full-screen-left-by-") + (c.by_escape ? "esc-" : "script-") + kt::manager_name(c.manager));
    ASSERT_TRUE(app->running()) << "Esc in full screen closed the window";
    expect_playing();

    // Full screen over, Esc closes the window as always.
    x->key("Escape");
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "Esc after full screen did not close the window";
    EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, FullScreenLeave,
                         ::testing::Values(Case{1024, 768, true}, Case{1280, 1024, false},
                                           Case{1280, 1024, true, kt::Manager::Metacity},
                                           Case{1024, 768, false, kt::Manager::Xfwm4}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    (info.param.by_escape ? "_Esc_" : "_Script_") + kt::manager_name(info.param.manager);
                         });

// Seen under load once in about 150 leaves: just after the window was back,
// the toolkit acted on a configure from full screen and took the window to
// the monitor's size and corner again, its size hints pinned there, and
// nothing took it back. The same end state, made here by another client
// right after the window is back, is undone.
TEST_F(FullScreen, AStraySizeFromFullScreenRightAfterLeavingIsUndone) {
    auto [before, pixels_before] = full_screen_on_a_small_screen();
    x->key("Escape");
    auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(kt::wait_until([&] { return geometry().client == before.client; }, 10s))
        << "client " << x->client_rect(w) << " " << x->screenshot("full-screen-stray-not-left");
    // The place first, then the size under hints pinned to it: the size is
    // what makes the window look again. The window's own hints may win the
    // race with the manager's reading of these (it then keeps its size and
    // only moves); the stray size is made again until it has taken.
    Display* d = x->dpy();
    // Watched through the window's own configure events: the window may
    // undo the size before a look at the screen would catch it. Any
    // configure is the manager's answer to a request (a move it made, or a
    // size it refused and said so).
    XSelectInput(d, w, StructureNotifyMask);
    bool seen = false, answered = false;
    auto watch = [&] {
        XEvent ev;
        while (XCheckTypedWindowEvent(d, w, ConfigureNotify, &ev)) {
            answered = true;
            if (ev.xconfigure.width == 1024 && ev.xconfigure.height == 768) seen = true;
        }
        return seen;
    };
    // The program undoes a stray size only for a while after leaving (10 s
    // from the frame's return): a stray made later is the user's.
    auto last_try = left + 7s;
    for (int attempt = 0; !seen && (attempt == 0 || std::chrono::steady_clock::now() < last_try); ++attempt) {
        XSizeHints hints{};
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = 1024;
        hints.min_height = hints.max_height = 768;
        XSetWMNormalHints(d, w, &hints);
        XSync(d, False);
        // Pacing, not a wait for a result: the manager reads the hints at
        // its own moment, which nothing announces; the loop checks the effect.
        std::this_thread::sleep_for(100ms);
        // The place only once: under load the manager's answer may take
        // seconds to come, and a move made again after it would land after
        // the program has put the window back, and stay (the program leaves
        // a place alone, the user may have chosen it). A size made again
        // late is one more stray size for the program to undo.
        if (attempt == 0) XMoveWindow(d, w, 0, 0);
        XResizeWindow(d, w, 1024, 768);
        XSync(d, False);
        // Made again only once the manager has answered without the size
        // (its answer may come in parts), or after a while without answer.
        answered = false;
        (void)kt::wait_until([&] { return watch() || answered; }, 3s);
        if (!seen && answered) (void)kt::wait_until(watch, 500ms);
    }
    XSelectInput(d, w, NoEventMask);
    ASSERT_TRUE(seen) << "the stray size never reached the window";
    expect_restored(before, pixels_before, "full-screen-stray-size", false);
    expect_playing();
}

TEST_F(FullScreen, TakenAwayByTheManagerEverythingComesBackAndEscClosesAgain) {
    auto [before, pixels_before] = full_screen_on_a_small_screen();
    x->request_state(w, "_NET_WM_STATE_FULLSCREEN", false);
    expect_restored(before, pixels_before, "full-screen-taken-away");
    expect_playing();
    x->key("Escape");
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "Esc after full screen did not close the window";
    EXPECT_EQ(*code, 0);
}

// Without a manager nobody answers the request: after a while the page is
// told no, and nothing of the window has changed.
TEST_F(FullScreen, RefusedNothingIsLeftHalfChanged) {
    open_player(1024, 768, {}, kt::Manager::Bare);
    focus_page();
    Geometry before = geometry();
    auto pixels_before = window_pixels_but_video();
    double_click_video();
    // The request reached the window: its size hints let go while it waits.
    EXPECT_TRUE(kt::wait_until([&] { return !x->fixed_size(w); }, 2s));
    // The program gives up waiting for the manager after its own while and
    // pins the window again: expect_restored waits for exactly that.
    expect_restored(before, pixels_before, "full-screen-refused");
    EXPECT_TRUE(app->running());
    expect_playing();
    x->key("Escape");
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "Esc after a refused full screen did not close the window";
    EXPECT_EQ(*code, 0);
}

TEST_F(FullScreen, WithTwoMonitorsItFillsTheOneHoldingTheWindow) {
    open_player(2048, 768, {{0, 0, 1024, 768}, {1024, 0, 1024, 768}});
    // Moved wholly onto the right-hand monitor, as a user would.
    kt::Rect outer = x->outer_rect(w);
    XMoveWindow(x->dpy(), w, 1024 + 50, 80);
    x->sync();
    ASSERT_TRUE(kt::wait_until([&] { return x->outer_rect(w).x >= 1024; }, 5s))
        << "at " << x->outer_rect(w) << " from " << outer << " " << x->screenshot("two-monitors-not-moved");
    focus_page();
    Geometry before = geometry();
    auto pixels_before = window_pixels_but_video();
    kt::Rect right{1024, 0, 1024, 768};
    enter(right);
    expect_nothing_but_the_video(right);
    x->screenshot("full-screen-two-monitors");
    x->key("Escape");
    expect_restored(before, pixels_before, "full-screen-two-monitors-left");
}

}  // namespace
