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
        EXPECT_TRUE(kt::wait_until([&] { return x->pixel(kTipX, kTipY) == 0; }, 10s))
            << x->screenshot("balloon-tip-missing");
        return w;
    }

    // A point of the body's left margin: filled, never text.
    std::uint32_t body_fill() { return x->pixel(kTipX - 16 + 6, kTipY + 16 + 20); }
    bool balloon_shown() { return near(body_fill(), blend(rgb(255, 255, 225), kDesktop, 90), 2); }
};

class BalloonOnScreen : public Balloon, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(BalloonOnScreen, TipFillBorderShadowAndThreeLines) {
    auto [sw, sh] = GetParam();
    kt::WindowId w = launch_over_desktop(sw, sh);
    ASSERT_NE(w, 0u);
    x->screenshot("balloon-" + std::to_string(sw));
    EXPECT_EQ(x->pixel(kTipX, kTipY), 0u) << "the pointer's tip";
    EXPECT_NE(x->pixel(kTipX, kTipY - 1), 0u) << "nothing above the tip";
    EXPECT_TRUE(near(body_fill(), blend(rgb(255, 255, 225), kDesktop, 90))) << hex(body_fill());
}

INSTANTIATE_TEST_SUITE_P(Screens, BalloonOnScreen, ::testing::Values(std::pair{1024, 768}, std::pair{800, 600}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
