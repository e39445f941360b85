// The program's own work inside its handlers, timed in process: building the
// main window from its template, the creation-complete handler, and the
// play button's clicked handler. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <fstream>

#include <gtk/gtk.h>

#include "harness/harness.h"
#include "payloads/payloads.h"
#include "platform/web_sandbox.h"
#include "skin/binding.h"
#include "skin/engine/skin_format.h"
#include "skin/engine/skinh.h"
#include "ui/window/handlers.h"
#include "ui/window/texts.h"
#include "ui/browser_box/web_renderer.h"
#include "ui/window/window.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void print(const char* what, std::vector<double> v, const char* goal = "") {
    std::sort(v.begin(), v.end());
    std::printf("%-44s %10.2f %10.2f %10.2f %6zu  %s\n", what, v[v.size() / 2], v.front(), v.back(), v.size(), goal);
}

void drain() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// On the shared VM these figures are taken on, the first work that touches
// much memory after a rest now and then runs 10 to 100 times slower for
// 50 to 180 ms, with no page fault in the process: a plain loop over memory
// it had written long before shows it as well as a build does. Builds are
// therefore timed on an awake machine: before each, a pass over 64 MiB of
// the bench's own memory is repeated until one runs at its usual speed. How
// long that took is printed, so a machine that stalls is seen for what it is.
class Waker {
public:
    Waker() : memory_(64u << 20, 1) {
        for (int i = 0; i < 5; ++i) usual_ = std::min(usual_, pass());
    }
    // Milliseconds spent before a pass ran within twice the usual time.
    double wake() {
        auto t = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            double p = pass();
            if (p < 2 * usual_) break;
        }
        return us_since(t) / 1000;
    }

private:
    double pass() {
        auto t = Clock::now();
        unsigned sum = 0;
        for (std::size_t i = 0; i < memory_.size(); i += 4096) sum += static_cast<unsigned char>(memory_[i]);
        sink_ = sum;
        return us_since(t) / 1000;
    }
    std::vector<char> memory_;
    double usual_ = 1e9;
    volatile unsigned sink_ = 0;
};

// The calling thread's time on a core and time waiting for one, from the
// scheduler's own count (nanoseconds in /proc/thread-self/schedstat); empty
// where the kernel does not keep it.
struct ThreadTimes {
    double on_core_us = 0, waiting_us = 0;
};
std::optional<ThreadTimes> thread_times() {
    std::ifstream f("/proc/thread-self/schedstat");
    double on_core = 0, waiting = 0;
    if (!(f >> on_core >> waiting) || on_core <= 0) return std::nullopt;
    return ThreadTimes{on_core / 1000, waiting / 1000};
}

}  // namespace

int main() {
    kt::isolate_network();  // the welcome loads go nowhere but this namespace
    kt::XSession x;
    setenv("DISPLAY", x.display_name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // As bench/run and the tests run the program: a session bus address that
    // leads nowhere. Without one, GLib tries to start a bus with dbus-launch
    // at the view's first use of the bus, which no desktop session does; a
    // real bus can be given (dbus-run-session kada-handler-bench).
    setenv("DBUS_SESSION_BUS_ADDRESS", kt::kNowhereBusAddress.c_str(), 0);
    gdk_set_allowed_backends("x11");
    // As the program does, before the toolkit starts.
    kada::prepare_web_renderer();
    kada::platform::start_web_sandbox_probe();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    kada::web_renderer_toolkit_started();
    auto set = kada::parse_templates(kada::kWindowTemplateData);
    if (!set) return 1;
    const kada::WindowTemplate& tpl = *set->find(kada::kMainWindowNumber);
    // The creation-complete handler skins with the built engine, writing
    // aero.she into a folder of its own on the first run and finding it
    // there on the later ones, as a second start of the program would.
    kt::TempDir skin_dir;
    kada::skin::EngineBinding engine(nullptr, {KB_SKIN_ENGINE});
    kada::skin::SkinLoader loader(engine, kada::payloads::skin, [&] { return skin_dir.path() + "/"; });
    kada::HandlerTable handlers = kada::main_window_handlers({nullptr, &loader});

    std::printf("%-44s %10s %10s %10s %6s\n", "figure (microseconds)", "median", "min", "max", "runs");
    // The first build in a process also starts the toolkit's and the
    // engine's process-wide parts: GTK parses its theme at the first widget
    // styled, the engine sets up its process pool, and Pango loads the first
    // fonts. A start of the program pays that once, and the start-up figures
    // of bench/run hold it against the floor, which pays the same; here it
    // is shown on its own, and the window's own building is timed on the
    // builds after it.
    std::vector<double> parse, create, created, first, woken, on_core, waiting;
    Waker waker;
    for (int i = 0; i < 8; ++i) {
        woken.push_back(waker.wake());
        auto t = Clock::now();
        auto again = kada::parse_templates(kada::kWindowTemplateData);
        parse.push_back(us_since(t));
        auto before = thread_times();
        t = Clock::now();
        auto w = kada::Window::create(tpl, handlers);
        (i == 0 ? first : create).push_back(us_since(t));
        auto after = thread_times();
        if (i > 0 && before && after) {
            on_core.push_back(after->on_core_us - before->on_core_us);
            waiting.push_back(after->waiting_us - before->waiting_us);
        }
        t = Clock::now();
        w->fire("创建完毕");
        created.push_back(us_since(t));
        w.reset();
        drain();
        // From rest, as at a real start: the engine processes the last
        // build started are still starting up on the same cores.
        for (int k = 0; k < 100; ++k) {
            drain();
            g_usleep(10000);
        }
    }
    print("template parse", parse);
    {
        auto sorted = create;
        std::sort(sorted.begin(), sorted.end());
        bool met = sorted[sorted.size() / 2] < 10000 && sorted.back() < 20000;
        print("window built, the process's first", first, "(toolkit and engine start included)");
        print("window and controls built (hidden)", create,
              met ? "median < 10 ms, max < 20 ms  [met]" : "median < 10 ms, max < 20 ms  [missed]");
    }
    // Where a later build's time went: the program's own work on a core,
    // and the wait for a core while the engine's new web process, the X
    // server and the window manager ran on the same cores; the rest is
    // waiting on those to answer.
    if (!on_core.empty()) {
        print("  of which on a core", on_core);
        print("  of which waiting for a core", waiting);
    }
    print("creation-complete handler (skin included)", created);
    print("(machine woken before each build, ms)", woken, "(see bench/README.md)");

    auto w = kada::Window::create(tpl, handlers);
    auto* box = w->control_as<kada::EditBox>("编辑框1");
    std::vector<double> click, click_long;
    box->set_text("http://www.example.com/video/page.html?id=1&part=2");
    for (int i = 0; i < 1000; ++i) {
        auto t = Clock::now();
        kada::request_playback(*w);
        click.push_back(us_since(t));
        if (i % 50 == 0) drain();
    }
    print("clicked handler, a 50-byte link", click);
    box->set_text(std::string(100000, 'x'));
    for (int i = 0; i < 100; ++i) {
        auto t = Clock::now();
        kada::request_playback(*w);
        click_long.push_back(us_since(t));
        drain();
    }
    print("clicked handler, a 100,000-byte link", click_long);

    // The built engine on two skin files in turn, so every call replaces
    // the look: reading, checking, GTK's parse of the whole sheet and the
    // swap of the screen's provider (the windows restyle at their next frame).
    if (void* engine = dlopen(KB_SKIN_ENGINE, RTLD_NOW | RTLD_LOCAL)) {
        auto attach = reinterpret_cast<SkinH_Attach_Ex_Fn>(dlsym(engine, "SkinH_Attach_Ex"));
        kt::TempDir dir;
        std::string paths[2];
        for (int k = 0; k < 2; ++k) {
            kada::skin::Skin s = kada::skin::default_skin();
            s.colours[kada::skin::Face] = {std::uint8_t(100 + 50 * k), 120, 140};
            s.metrics[kada::skin::Gradient] = 10;
            s.css = "button label { font-weight: bold; }\nentry:focus { box-shadow: inset 0 0 0 2px @skin_focus; }\n";
            auto bytes = kada::skin::encode_skin(s);
            paths[k] = dir.file("skin" + std::to_string(k) + ".she");
            std::ofstream(paths[k], std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        std::vector<double> attached;
        for (int i = 0; i < 200 && attach; ++i) {
            auto t = Clock::now();
            int r = attach(paths[i % 2].c_str(), "");
            attached.push_back(us_since(t));
            if (r != 0) {
                std::fprintf(stderr, "skin attach gave %d\n", r);
                break;
            }
            if (i % 20 == 0) drain();
        }
        if (!attached.empty()) print("skin attach (SkinH_Attach_Ex)", attached);
    } else {
        std::fprintf(stderr, "no skin engine: %s\n", dlerror());
    }
    w.reset();
    drain();
    return 0;
}
