#include <cmath>

#include "gui/fixture.h"

// After gtest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

constexpr int kTipX = 250, kTipY = 140;
// A plain, mid-grey-blue desktop, so that blending and shadow show.
constexpr std::uint32_t kDesktop = 0x406080;

int channel(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xff); }

std::uint32_t rgb(int r, int g, int b) {
    return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b);
}

// Each channel: what * a% + beneath * (100 - a)%.
std::uint32_t blend(std::uint32_t what, std::uint32_t beneath, int a) {
    auto mix = [&](int s) { return (channel(what, s) * a + channel(beneath, s) * (100 - a) + 50) / 100; };
    return rgb(mix(16), mix(8), mix(0));
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance = 1) {
    for (int s : {16, 8, 0})
        if (std::abs(channel(a, s) - channel(b, s)) > tolerance) return false;
    return true;
}

std::string hex(std::uint32_t p) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%06x", p);
    return buf;
}

class Balloon : public ProgramTest {
public:
    // Paints the desktop plain before the program starts, then launches it
    // and waits for the balloon's tip.
    kt::WindowId launch_over_desktop(int width = 1024, int height = 768) {
        start(width, height);
        Display* d = x->dpy();
        ::Window root = DefaultRootWindow(d);
        XSetWindowBackground(d, root, kDesktop);
        XClearWindow(d, root);
        XSync(d, False);
        EXPECT_EQ(x->pixel(kTipX, kTipY), kDesktop);
        kt::WindowId w = launch();
        EXPECT_TRUE(kt::wait_until([&] { return x->pixel(kTipX, kTipY) == blend(0, kDesktop, 90); }, 10s))
            << x->screenshot("balloon-tip-missing");
        return w;
    }

    // A point of the body's left margin: filled, never text.
    std::uint32_t body_fill() { return x->pixel(kTipX - 16 + 6, kTipY + 16 + 20); }
    // Whether a window of the balloon's kind (a pop-up the manager does not
    // handle) is mapped over a point of its body: its state on the X server,
    // which changes as the program closes it, before anything is repainted.
    bool balloon_mapped() {
        Display* d = x->dpy();
        ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
        unsigned n = 0;
        bool found = false;
        if (!XQueryTree(d, root, &root, &parent, &children, &n)) return false;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d, children[i], &a) || !a.override_redirect || a.map_state != IsViewable) continue;
            const int px = kTipX + 40, py = kTipY + 16 + 5;
            found = px >= a.x && px < a.x + a.width && py >= a.y && py < a.y + a.height;
        }
        if (children) XFree(children);
        return found;
    }
    bool balloon_shown() { return near(body_fill(), blend(rgb(255, 255, 225), kDesktop, 90), 2); }
};

class BalloonOnScreen : public Balloon, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(BalloonOnScreen, TipFillBorderShadowAndThreeLines) {
    auto [sw, sh] = GetParam();
    kt::WindowId w = launch_over_desktop(sw, sh);
    ASSERT_NE(w, 0u);
    x->screenshot("balloon-" + std::to_string(sw));
    const std::uint32_t border = blend(0, kDesktop, 90);
    const std::uint32_t fill = blend(rgb(255, 255, 225), kDesktop, 90);
    auto dark = [](std::uint32_t p) {
        auto d = [&](int s) { return (channel(p, s) * 117 + 127) / 255; };
        return rgb(d(16), d(8), d(0));
    };
    EXPECT_EQ(x->pixel(kTipX, kTipY), border) << "the pointer's tip";
    EXPECT_NE(x->pixel(kTipX, kTipY - 1), border);
    EXPECT_NE(x->pixel(kTipX - 1, kTipY), border);
    EXPECT_NE(x->pixel(kTipX + 1, kTipY), border);
    EXPECT_EQ(x->pixel(kTipX, kTipY + 1), border);
    EXPECT_TRUE(near(body_fill(), fill)) << hex(body_fill());

    // The body's edges, from inside its left margin.
    const int mx = kTipX - 16 + 6, my = kTipY + 16 + 20;
    int left = mx, right = mx, bottom = my;
    while (left > 0 && x->pixel(left, my) != border) --left;
    while (right < sw - 1 && x->pixel(right, my) != border) ++right;
    // The right edge seen from the text would stop at a glyph: look again
    // from the right margin's side.
    right = mx + 600 < sw ? mx + 600 : sw - 1;
    while (right > mx && x->pixel(right, my) != border) --right;
    while (bottom < sh - 1 && x->pixel(mx + 4, bottom) != border) ++bottom;
    EXPECT_EQ(left, kTipX - 16);
    EXPECT_GT(right - left, 200);
    EXPECT_GT(bottom - (kTipY + 16), 40);
    // The shadow: two columns right of the body, one row below it; fully
    // dark where the whole 3 × 3 box lies in it, lighter at its soft edge.
    EXPECT_EQ(x->pixel(right + 1, my), dark(kDesktop)) << hex(x->pixel(right + 1, my));
    std::uint32_t soft = x->pixel(right + 2, my);
    EXPECT_LT(channel(soft, 0), channel(kDesktop, 0));
    EXPECT_GT(channel(soft, 0), channel(dark(kDesktop), 0));
    std::uint32_t below = x->pixel(mx + 4, bottom + 1);  // the bottom row is all soft edge
    EXPECT_LT(channel(below, 0), channel(kDesktop, 0));
    EXPECT_GT(channel(below, 0), channel(dark(kDesktop), 0));
    EXPECT_NE(x->pixel(right + 3, my), dark(kDesktop));

    // The text: three bands of ink inside the margins, none in the margins
    // (looked at clear of the rounded corners' outline).
    const int tl = left + 12, tr = right - 12, tt = kTipY + 16 + 12, tb = bottom - 12;
    auto px = x->pixels({left + 1, kTipY + 17, right - left - 1, bottom - kTipY - 17});
    const int pw = right - left - 1;
    auto ink = [&](int sx, int sy) {
        std::uint32_t p = px[static_cast<std::size_t>(sy - kTipY - 17) * pw + (sx - left - 1)];
        return channel(p, 16) < 128 && channel(p, 8) < 128;
    };
    std::vector<std::pair<int, int>> bands;  // first and last row
    std::vector<int> band_right;
    bool in_band = false;
    for (int y = kTipY + 19; y < bottom - 2; ++y) {
        int last = -1;
        for (int sx = left + 3; sx < right - 2; ++sx)
            if (ink(sx, y)) {
                EXPECT_TRUE(sx >= tl && sx <= tr && y >= tt && y <= tb) << "ink in the margin at " << sx << "," << y;
                last = sx;
            }
        if (last >= 0 && !in_band) {
            bands.push_back({y, y});
            band_right.push_back(last);
        }
        if (last >= 0) {
            bands.back().second = y;
            band_right.back() = std::max(band_right.back(), last);
        }
        in_band = last >= 0;
    }
    ASSERT_EQ(bands.size(), 3u) << x->screenshot("balloon-lines");
    for (auto [a, b] : bands) {
        EXPECT_GE(b - a, 8);
        EXPECT_LE(b - a, 16);
    }
    // The widest line, the second, fills the text block; the first ends a
    // few characters earlier and the last much earlier.
    EXPECT_GE(band_right[1], tr - 3);
    EXPECT_LT(band_right[0], band_right[1]);
    EXPECT_LT(band_right[2], band_right[0] - 50);
}

INSTANTIATE_TEST_SUITE_P(Screens, BalloonOnScreen, ::testing::Values(std::pair{1024, 768}, std::pair{800, 600}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

TEST_F(Balloon, StaysWhileTheMouseMovesOverAndAroundIt) {
    kt::WindowId w = launch_over_desktop();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(balloon_shown());
    auto t0 = std::chrono::steady_clock::now();
    for (auto [px, py] : {std::pair{240, 180}, {300, 190}, {kTipX, kTipY}, {200, 120}, {600, 400}, {260, 200}, {550, 175}}) {
        x->move_pointer(px, py);
        // Pacing as a hand moves: what is checked is that nothing happens.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(balloon_shown()) << "after moving to " << px << "," << py;
    }
    std::this_thread::sleep_until(t0 + 4s);
    EXPECT_TRUE(balloon_shown()) << x->screenshot("balloon-after-4s");
}

enum class Dismiss { ClickOnBalloon, ClickInWindow, KeyInInputBox, Wheel, OtherProgram };

std::string dismissal_name(const ::testing::TestParamInfo<Dismiss>& info) {
    const char* names[] = {"ClickOnBalloon", "ClickInWindow", "KeyInInputBox", "Wheel", "OtherProgram"};
    return names[static_cast<int>(info.param)];
}

class BalloonDismissal : public Balloon, public ::testing::WithParamInterface<Dismiss> {};

TEST_P(BalloonDismissal, ClosesAtOnceAndNeverComesBack) {
    kt::WindowId w = launch_over_desktop();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(balloon_shown());
    ASSERT_TRUE(balloon_mapped()) << "no pop-up window over the balloon's body";
    std::unique_ptr<kt::Process> other;
    switch (GetParam()) {
    case Dismiss::ClickOnBalloon:
        x->click(kTipX + 40, kTipY + 16 + 5);
        break;
    case Dismiss::ClickInWindow:
        click_client(w, 400, 300);
        break;
    case Dismiss::KeyInInputBox:
        x->key("q");
        break;
    case Dismiss::Wheel:
        x->click(600, 400, 5);
        break;
    case Dismiss::OtherProgram: {
        other = std::make_unique<kt::Process>(x.get(), "xmessage", std::vector<std::string>{"-geometry", "+700+600", "other"});
        auto ow = x->wait_window("xmessage");
        ASSERT_TRUE(ow);
        kt::Rect r = x->client_rect(*ow);
        x->click(r.x + 5, r.y + 5);
        break;
    }
    }
    // At once: gone by the time the program has handled what came next, a
    // ping as the window manager sends it (no input, which would close it
    // itself), whatever the clock says.
    ASSERT_TRUE(x->ping(w)) << "the program did not answer a ping";
    EXPECT_FALSE(balloon_mapped()) << x->screenshot("balloon-not-dismissed");
    EXPECT_TRUE(kt::wait_until([&] { return !balloon_shown(); })) << x->screenshot("balloon-still-drawn");
    if (GetParam() == Dismiss::KeyInInputBox) {
        // The key that closed it went into the box as well.
        press_play(w);
        ASSERT_TRUE(server->wait_requests_to("/play.php", 1));
        EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=q");
    }
    x->screenshot("balloon-dismissed");
    // Neither more input nor time brings it back.
    x->move_pointer(kTipX + 40, kTipY + 30);
    click_client(w, 300, 300);
    x->key("w");
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(balloon_shown());
    EXPECT_TRUE(app->running());
}

INSTANTIATE_TEST_SUITE_P(Ways, BalloonDismissal,
                         ::testing::Values(Dismiss::ClickOnBalloon, Dismiss::ClickInWindow, Dismiss::KeyInInputBox,
                                           Dismiss::Wheel, Dismiss::OtherProgram),
                         dismissal_name);

}  // namespace
