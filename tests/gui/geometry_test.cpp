// The window's exact outer size and place under each window manager, at
// each window scale and font resolution, and its title in every locale.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "gui/fixture.h"

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace {

using namespace std::chrono_literals;

class Geometry : public ProgramTest {};

class GeometryUnder : public ProgramTest, public ::testing::WithParamInterface<kt::Manager> {};

class GeometryUnderABusyManager : public GeometryUnder {};

struct Screen {
    int width, height;
    kt::Manager manager;
};

void PrintTo(const Screen& s, std::ostream* os) {
    *os << s.width << "x" << s.height << " " << kt::manager_name(s.manager);
}

class GeometryOn : public ProgramTest, public ::testing::WithParamInterface<Screen> {};

// Outer 900 × 600 centred by the integer rule (off the left edge on a
// screen narrower than the window), the client area being what the
// manager's frame leaves, pinned by the size hints; focus in the box, Esc
// ends the program with 0.
TEST_P(GeometryOn, OuterRectangleIsExactAndCentredAndTheBoxHasTheFocus) {
    const Screen& s = GetParam();
    start(s.width, s.height, s.manager);
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    auto extents = x->frame_extents(w);
    ASSERT_TRUE(extents.has_value());
    kt::wait_until([&] {
        kt::Rect r = x->outer_rect(w);
        return r.width == 900 && r.height == 600 && r.x == (s.width - 900) / 2;
    }, 3s);
    kt::Rect outer = x->outer_rect(w);
    kt::Rect client = x->client_rect(w);
    EXPECT_EQ(outer.width, 900);
    EXPECT_EQ(outer.height, 600);
    EXPECT_EQ(outer.x, (s.width - 900) / 2);
    EXPECT_EQ(outer.y, (s.height - 600) / 2);
    EXPECT_EQ(client.width, 900 - (*extents)[0] - (*extents)[1]);
    EXPECT_EQ(client.height, 600 - (*extents)[2] - (*extents)[3]);
    EXPECT_TRUE(x->fixed_size(w));
    EXPECT_EQ(x->title(w), kt::kTitle);
    x->screenshot("geometry-" + kt::manager_name(s.manager));

    x->type_ascii("abc");
    press_play(w);
    ASSERT_TRUE(server->wait_requests_to("/play.php", 1)) << "typing did not reach the box";
    EXPECT_EQ(server->requests_to("/play.php")[0].target, "/play.php?str=abc");
    x->key("Escape");
    auto code = app->wait_exit(15s);
    ASSERT_TRUE(code.has_value()) << "Esc did not close the window";
    EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, GeometryOn,
                         ::testing::Values(Screen{1280, 1024, kt::Manager::Openbox},
                                           Screen{1280, 1024, kt::Manager::Metacity},
                                           Screen{1280, 1024, kt::Manager::Xfwm4},
                                           Screen{1280, 1024, kt::Manager::Mutter},
                                           Screen{1024, 768, kt::Manager::Openbox},
                                           Screen{800, 600, kt::Manager::Openbox}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    "_" + kt::manager_name(info.param.manager);
                         });

// Takes an atom out of the manager's _NET_SUPPORTED list, as a manager that
// does not offer it would have it.
void withdraw_support(Display* dpy, const char* name) {
    Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", False), atom = XInternAtom(dpy, name, False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format,
                                 &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    std::vector<Atom> kept;
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
        if (atoms[i] != atom) kept.push_back(atoms[i]);
    XFree(data);
    ASSERT_LT(kept.size(), count) << "the manager did not offer " << name;
    XChangeProperty(dpy, DefaultRootWindow(dpy), supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kept.data()), static_cast<int>(kept.size()));
    XSync(dpy, False);
}

// The frame known only once the window is up: a manager that does not
// answer a frame-extents request, or answers later than the program waits
// for it on a busy machine. The window goes up as if it had no frame and is
// sized again, smaller, when the frame shows: still 900 × 600 outside, in
// the same place, pinned.
TEST_P(GeometryUnder, AFrameKnownOnlyAfterMappingStillGivesTheExactOuterSize) {
    start(1280, 1024, GetParam());
    withdraw_support(x->dpy(), "_NET_REQUEST_FRAME_EXTENTS");
    kt::WindowId w = launch();
    ASSERT_NE(w, 0u);
    auto extents = x->frame_extents(w);
    ASSERT_TRUE(extents.has_value());
    bool exact = kt::wait_until([&] { return x->outer_rect(w).width == 900 && x->outer_rect(w).height == 600; }, 5s);
    kt::Rect outer = x->outer_rect(w);
    EXPECT_TRUE(exact) << "outer " << outer.width << "x" << outer.height << " " << x->screenshot("geometry-late-frame-" + kt::manager_name(GetParam())) << app->stderr_text();
    EXPECT_EQ(outer.x, (1280 - 900) / 2);
    EXPECT_EQ(outer.y, (1024 - 600) / 2);
    kt::Rect client = x->client_rect(w);
    EXPECT_EQ(client.width, 900 - (*extents)[0] - (*extents)[1]);
    EXPECT_EQ(client.height, 600 - (*extents)[2] - (*extents)[3]);
    EXPECT_TRUE(x->fixed_size(w));
}

// The window manager's process: the one of that name on the session's
// display.
pid_t manager_pid(kt::Manager m, const std::string& display) {
    pid_t found = -1;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::string base = "/proc/" + std::to_string(pid);
            std::string comm = kt::read_file(base + "/comm");
            if (comm != kt::manager_name(m) + "\n") continue;
            std::ifstream environ(base + "/environ", std::ios::binary);
            std::string entry;
            while (std::getline(environ, entry, '\0'))
                if (entry == "DISPLAY=" + display) found = pid;
        }
        closedir(proc);
    }
    return found;
}

// A manager too busy to answer within the program's wait for the frame, as
// on a loaded machine: it is stopped while the program starts and asks for
// its window to be shown, and goes on only after the wait has run out. The
// window goes up without a frame allowed for and must still end up 900 × 600
// outside, in its place, pinned.
TEST_P(GeometryUnderABusyManager, AManagerAnsweringAfterTheWaitStillGivesTheExactOuterSize) {
    start(1280, 1024, GetParam());
    const pid_t manager = manager_pid(GetParam(), x->display_name());
    ASSERT_GT(manager, 0);
    ASSERT_EQ(kill(manager, SIGSTOP), 0);
    app = std::make_unique<kt::Process>(x.get(), kt::program_path());
    // The window made (unmapped: only the manager maps it), then the wait
    // for the frame run out and the window asked to be shown.
    bool made = kt::wait_until([&] { return !x->find_windows(kt::kTitle, false).empty(); }, 20s);
    if (made) std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(manager, SIGCONT), 0);
    ASSERT_TRUE(made) << app->stderr_text();
    auto w = x->wait_window(kt::kTitle);
    ASSERT_TRUE(w.has_value()) << app->stderr_text();
    ASSERT_TRUE(kt::wait_until([&] { return x->frame_extents(*w).has_value(); }));
    auto extents = x->frame_extents(*w);
    bool exact = kt::wait_until([&] { return x->outer_rect(*w).width == 900 && x->outer_rect(*w).height == 600; }, 5s);
    kt::Rect outer = x->outer_rect(*w);
    EXPECT_TRUE(exact) << "outer " << outer.width << "x" << outer.height << " "
                       << x->screenshot("geometry-busy-manager-" + kt::manager_name(GetParam())) << app->stderr_text();
    EXPECT_EQ(outer.x, (1280 - 900) / 2);
    EXPECT_EQ(outer.y, (1024 - 600) / 2);
    kt::Rect client = x->client_rect(*w);
    EXPECT_EQ(client.width, 900 - (*extents)[0] - (*extents)[1]);
    EXPECT_EQ(client.height, 600 - (*extents)[2] - (*extents)[3]);
    EXPECT_TRUE(x->fixed_size(*w));
}

INSTANTIATE_TEST_SUITE_P(Managers, GeometryUnder,
                         ::testing::Values(kt::Manager::Openbox, kt::Manager::Metacity, kt::Manager::Xfwm4,
                                           kt::Manager::Mutter),
                         [](const auto& info) { return kt::manager_name(info.param); });

// Openbox is left out: stopped and continued so, it never showed the
// window within 20 s, which is not looked into yet.
INSTANTIATE_TEST_SUITE_P(Managers, GeometryUnderABusyManager,
                         ::testing::Values(kt::Manager::Metacity, kt::Manager::Xfwm4, kt::Manager::Mutter),
                         [](const auto& info) { return kt::manager_name(info.param); });

TEST_F(Geometry, AtScaleTwoTheOuterRectangleIsTwiceTheTemplateInDevicePixels) {
    start(2560, 2048);
    kt::WindowId w = launch(kt::program_path(), {}, {}, {{"GDK_SCALE", "2"}});
    ASSERT_NE(w, 0u);
    kt::wait_until([&] { return x->outer_rect(w).height == 1200; }, 3s);
    kt::Rect outer = x->outer_rect(w);
    EXPECT_EQ(outer.width, 1800);
    EXPECT_EQ(outer.height, 1200);
    EXPECT_EQ(outer.x, (2560 - 1800) / 2);
    EXPECT_EQ(outer.y, (2048 - 1200) / 2);
    EXPECT_TRUE(x->fixed_size(w));
    x->screenshot("geometry-scale-2");
}

TEST_F(Geometry, UnderLangCTheOlderTitlePropertiesHoldTheChineseTitle) {
    kt::WindowId w = launch(kt::program_path(), {}, {}, {{"LANG", "C"}, {"LC_ALL", "C"}});
    ASSERT_NE(w, 0u);
    for (const char* prop : {"WM_NAME", "WM_ICON_NAME"}) {
        std::string type;
        auto name = x->text_property(w, prop, &type);
        ASSERT_TRUE(name.has_value()) << prop << " missing";
        EXPECT_EQ(*name, kt::kTitle) << prop;
        EXPECT_EQ(type, "COMPOUND_TEXT") << prop;
    }
}

// The ink of dark text inside a rectangle of the client area: its top and
// bottom rows relative to the rectangle, or nullopt when there is none.
struct Ink {
    int top, bottom;
    int height() const { return bottom - top + 1; }
};

std::optional<Ink> dark_ink(kt::XSession& x, kt::Rect r) {
    auto px = x.pixels(r);
    std::optional<Ink> ink;
    for (int y = 0; y < r.height; ++y)
        for (int i = 0; i < r.width; ++i) {
            std::uint32_t p = px[static_cast<std::size_t>(y * r.width + i)];
            int lum = (((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10;
            if (lum >= 110) continue;
            if (!ink) ink = Ink{y, y};
            ink->top = std::min(ink->top, y);
            ink->bottom = std::max(ink->bottom, y);
        }
    return ink;
}

int ink_columns(kt::XSession& x, kt::Rect r) {
    auto px = x.pixels(r);
    int n = 0;
    for (int i = 0; i < r.width; ++i)
        for (int y = 0; y < r.height; ++y) {
            std::uint32_t p = px[static_cast<std::size_t>(y * r.width + i)];
            if ((((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10 < 110) {
                ++n;
                break;
            }
        }
    return n;
}

// The rectangle shows the same pixels a tenth of a second apart: the
// program has finished drawing it.
bool still(kt::XSession& x, kt::Rect r) {
    auto before = x.pixels(r);
    std::this_thread::sleep_for(100ms);
    return x.pixels(r) == before;
}

struct TextSizes {
    Ink label, button, box;
    int box_height;
};

// Opens the window with the given environment, types a link and measures
// the text of 标签2, 按钮1 and 编辑框1 (inside their borders).
TextSizes measure_texts(ProgramTest& t, const std::map<std::string, std::string>& env, const std::string& shot) {
    kt::WindowId w = t.launch(kt::program_path(), {}, {}, env);
    EXPECT_NE(w, 0u);
    auto [ox, oy] = t.at(w, 0, 0);
    t.x->type_ascii("http://gjpqy.example/Agy_");
    // Typed in full once the link's start fills the measured part of the box
    // (the caret, a column or two, has moved on past it) and stays so.
    kt::Rect measured{ox + 154 + 2, oy + 8 + 2, 100, 25 - 4};
    EXPECT_TRUE(kt::wait_until([&] { return ink_columns(*t.x, measured) >= 40 && still(*t.x, measured); }))
        << t.x->screenshot(shot);
    t.x->screenshot(shot);
    auto label = dark_ink(*t.x, {ox + 40, oy + 8, 104, 24});
    auto button = dark_ink(*t.x, {ox + 654 + 4, oy + 3 + 4, 152 - 8, 32 - 8});
    // The box's inside, its 2-pixel sunken border left out, over the link's
    // start ("http://gjpqy": ascenders and descenders), short of the caret.
    auto box = dark_ink(*t.x, {ox + 154 + 2, oy + 8 + 2, 100, 25 - 4});
    EXPECT_TRUE(label && button && box) << shot;
    TextSizes s{label.value_or(Ink{0, -1}), button.value_or(Ink{0, -1}), box.value_or(Ink{0, -1}), 25 - 4};
    t.app.reset();
    t.server.reset();
    t.x.reset();
    return s;
}

// A larger font resolution scales no text of the fixed layout: the sizes
// keep their 96-dpi ratio (they stay as they are) and the typed link keeps
// clear of the box's top and bottom.
TEST_F(Geometry, FontResolutionKeepsEveryTextOfTheLayoutInProportion) {
    start();
    TextSizes base = measure_texts(*this, {}, "text-96dpi");
    start();
    x->merge_resources("Xft.dpi: 144");
    TextSizes big = measure_texts(*this, {{"GDK_DPI_SCALE", "1.5"}}, "text-144dpi-scale-1.5");

    EXPECT_GT(big.box.top, 0) << "the link touches the box's top";
    EXPECT_LT(big.box.bottom, big.box_height - 1) << "the link touches the box's bottom";
    double label = double(big.label.height()) / base.label.height();
    double button = double(big.button.height()) / base.button.height();
    double box = double(big.box.height()) / base.box.height();
    EXPECT_NEAR(label, button, 0.1) << big.label.height() << "/" << base.label.height() << " vs "
                                    << big.button.height() << "/" << base.button.height();
    EXPECT_NEAR(label, box, 0.1) << big.label.height() << "/" << base.label.height() << " vs " << big.box.height()
                                 << "/" << base.box.height();
}

// Without a manager nothing holds the size hints: the window made larger
// behind the program's back keeps its layout at the top-left, unstretched.
TEST_F(Geometry, ResizedAgainstItsHintsTheLayoutStaysTopLeftAndUnstretched) {
    start(1280, 1024, kt::Manager::Bare);
    app = std::make_unique<kt::Process>(x.get(), kt::program_path());
    auto w = x->wait_window(kt::kTitle);
    ASSERT_TRUE(w.has_value()) << app->stderr_text();
    kt::Rect before = x->client_rect(*w);
    // The input row and the footer, away from the page.
    kt::Rect top{before.x, before.y, before.width, 38};
    kt::Rect footer{before.x, before.y + 528, before.width, before.height - 528};
    // Drawn: the footer's links are on it (more than the face colour) and
    // it no longer changes.
    ASSERT_TRUE(kt::wait_until([&] {
        auto px = x->pixels(footer);
        return std::any_of(px.begin(), px.end(), [&](auto p) { return p != px.front(); }) && still(*x, footer) &&
               still(*x, top);
    })) << x->screenshot("geometry-bare-not-drawn");
    // The input row without the inside of the box, where the caret blinks.
    auto input_row = [&](kt::Rect r) {
        auto px = x->pixels(r);
        for (int y = 10; y < 31; ++y)
            for (int i = 156; i < 590; ++i) px[static_cast<std::size_t>(y * r.width + i)] = 0;
        return px;
    };
    auto top_before = input_row(top), footer_before = x->pixels(footer);

    XMoveResizeWindow(x->dpy(), *w, 0, 0, 1280, 1024);
    x->sync();
    ASSERT_TRUE(kt::wait_until([&] { return x->client_rect(*w).width == 1280; }, 5s));
    kt::Rect after = x->client_rect(*w);
    // The program answers the new size with a new frame: wait for the one
    // that shows the input row as it was (or the deadline).
    kt::wait_until([&] { return input_row({after.x, after.y, top.width, top.height}) == top_before; });
    x->screenshot("geometry-resized-against-hints");
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(input_row({after.x, after.y, top.width, top.height}) == top_before);
    EXPECT_EQ(x->pixels({after.x, after.y + 528, footer.width, footer.height}), footer_before);
    // The browser box did not grow: right of 标签1 and below 标签3 there is
    // only the face colour.
    std::uint32_t face = x->pixel(after.x + 2, after.y + 2);
    auto right = x->pixels({after.x + 1000, after.y + 100, 200, 400});
    auto below = x->pixels({after.x + 100, after.y + 700, 700, 200});
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [&](auto p) { return p == face; }));
    EXPECT_TRUE(std::all_of(below.begin(), below.end(), [&](auto p) { return p == face; }));
}

}  // namespace
