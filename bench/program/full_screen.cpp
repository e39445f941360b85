// Full screen on the playing sample, entered and left again and again, and
// the report of the mode that measures nothing else.
#include <cstdint>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "full_screen.h"
#include "processes.h"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kb {

namespace {

// A double click whose spacing the X server keeps: all four button events
// go at once, each with its delay, so a bench process put aside by the
// busy machine between two clicks cannot stretch them into two single
// clicks (under load a fifth of the entries were lost so).
void double_click(kt::XSession& x, int px, int py) {
    x.move_pointer(px, py);
    Display* d = x.dpy();
    XTestFakeButtonEvent(d, 1, True, 30);
    XTestFakeButtonEvent(d, 1, False, 30);
    XTestFakeButtonEvent(d, 1, True, 60);
    XTestFakeButtonEvent(d, 1, False, 30);
    XSync(d, False);
}

// The sample's yellow bar.
bool yellow(std::uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 180 && g > 180 && b < 80;
}

}  // namespace

// The sample video playing in kada-vod's browser box, then full screen
// entered with a double-click on the video and left with Q (the page)
// or Esc (the window), entries times. An entry whose picture does not
// reach the monitor's edges within 10 s is a black one: the window
// covers the monitor, and the video's frames are not drawn.
// The first entry after the video has played in the window for a moment
// gives the PSS figure, taken 1.5 s after its first frame.
void Bench::full_screen(Subject& s, int entries) {
    Launch l = launch(s);
    if (!settled(l, "before the video", s.full_screen_failure)) return;
    kt::Rect client = x_.client_rect(l.window->window);
    const kt::WindowId w = l.window->window;
    put_link(client, o_.sample_link);
    x_.click(client.x + 730, client.y + 19);
    const int vx = 18 + 427, vy = 40 + 244;  // the video's middle in the client area
    auto video_in_window = [&] {
        kt::Rect c = x_.client_rect(w);
        auto px = x_.pixels({c.x + 18, c.y + 40, 854, 488});
        return std::count_if(px.begin(), px.end(), yellow) > 5000;
    };
    if (!kt::wait_until(video_in_window, 30s)) {
        s.full_screen_failure = "the video never showed in the window; stderr: " + tail(l.process->stderr_text());
        finish(l);
        return;
    }
    // The focus in the page, and the window at its own size.
    x_.click(client.x + vx, client.y + vy);
    kt::wait_until([&] { kt::Rect o = x_.outer_rect(w); return o.width == 900 && o.height == 600; }, 15s);
    std::this_thread::sleep_for(1s);
    const kt::Rect before = x_.client_rect(w);
    const kt::Rect monitor{0, 0, 1024, 768};
    // The picture at the monitor's width: lit pixels at both its left
    // and right edges (the letterboxed clip's bars reach both; a
    // paused or stalled picture counts, a black one does not).
    auto at_edges = [&] {
        auto lit = [](std::uint32_t p) { return (p & 0xFFFFFF) != 0; };
        auto left = x_.pixels({monitor.x, monitor.y, 3, monitor.height});
        auto right = x_.pixels({monitor.x + monitor.width - 3, monitor.y, 3, monitor.height});
        return std::count_if(left.begin(), left.end(), lit) > 300 &&
               std::count_if(right.begin(), right.end(), lit) > 300;
    };
    auto same = [](const kt::Rect& a, const kt::Rect& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    auto shot = [&](const std::string& name) {
        if (o_.shots_dir.empty()) return std::string();
        std::string path = x_.screenshot(name);
        std::string to = o_.shots_dir + "/" + name + ".png";
        std::rename(path.c_str(), to.c_str());
        return to;
    };
    for (int i = 0; i < entries; ++i) {
        kt::Rect c = x_.client_rect(w);
        if (i == 0) s.pss_before_full_screen_mib.v.push_back(tree_memory(l.process->pid()).pss_mib());
        Clock::time_point t0 = Clock::now();
        const std::size_t reports_seen = server_.requests_to("/fs-report").size();
        double_click(x_, c.x + vx, c.y + vy);
        ++s.full_screen_entries;
        if (!kt::wait_until([&] { return same(x_.client_rect(w), monitor); }, 10s)) {
            ++s.full_screen_not_entered;
            auto reports = server_.requests_to("/fs-report");
            std::string last;
            for (std::size_t k = reports_seen; k < reports.size(); ++k) last += reports[k].target + " ";
            if (last.empty()) last = "no double-click reached the page";
            note("  entry %d: the window did not cover the monitor (%s) %s", i + 1, last.c_str(),
                 shot("not-entered-" + std::to_string(i + 1)).c_str());
            // Nothing to leave: an Esc now would close the window.
            std::this_thread::sleep_for(1s);
            continue;
        } else if (!kt::wait_until(at_edges, 10s)) {
            ++s.full_screen_black;
            note("  entry %d: black %s", i + 1, shot("black-" + std::to_string(i + 1)).c_str());
        } else {
            s.full_screen_ms.v.push_back(ms_between(t0, Clock::now()));
            if (i == 0) {
                std::this_thread::sleep_for(1500ms);
                s.pss_full_screen_mib.v.push_back(tree_memory(l.process->pid()).pss_mib());
            }
        }
        x_.key(getenv("KB_LEAVE_KEY") ? getenv("KB_LEAVE_KEY") : (i % 2 ? "Escape" : "q"));
        if (!kt::wait_until([&] { return same(x_.client_rect(w), before); }, 10s)) {
            ++s.full_screen_not_back;
            note("  entry %d: the window did not come back %s", i + 1, shot("not-back-" + std::to_string(i + 1)).c_str());
            // Waited for once more: an Esc now would close the window.
            kt::wait_until([&] { return same(x_.client_rect(w), before); }, 20s);
        } else if (!kt::wait_until(video_in_window, 10s)) {
            ++s.full_screen_black_after;
            note("  entry %d: no video in the window after leaving %s", i + 1,
                 shot("black-after-" + std::to_string(i + 1)).c_str());
        }
        if ((i + 1) % 50 == 0)
            note("  %d entries: %d black, %d not entered, %d not back", i + 1, s.full_screen_black,
                 s.full_screen_not_entered, s.full_screen_not_back);
        std::this_thread::sleep_for(200ms);
    }
    if (!l.process->running()) s.full_screen_failure = "the program ended; stderr: " + tail(l.process->stderr_text());
    finish(l);
}

void print_full_screen_soak(const Subject& ours, double seconds) {
    std::printf("full screen on the playing sample, 1024 x 768, %d entries in %.0f s:\n", ours.full_screen_entries,
                seconds);
    std::printf("  black (no frame at the monitor's size within 10 s): %d\n", ours.full_screen_black);
    std::printf("  not entered: %d; not back in the window within 10 s: %d; no video in the window after: %d\n",
                ours.full_screen_not_entered, ours.full_screen_not_back, ours.full_screen_black_after);
    const Stats& ms = ours.full_screen_ms;
    if (!ms.empty()) {
        auto sorted = ms.v;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  request -> first frame at the monitor's size (ms): median %.0f, 95th percentile %.0f, "
                    "min %.0f, max %.0f\n",
                    ms.median(), sorted[sorted.size() * 95 / 100], ms.min(), ms.max());
    }
    if (!ours.pss_full_screen_mib.empty())
        std::printf("  PSS in the window, video playing %.1f MiB; in full screen %.1f MiB\n",
                    ours.pss_before_full_screen_mib.median(), ours.pss_full_screen_mib.median());
    if (!ours.full_screen_failure.empty()) std::printf("  failed: %s\n", ours.full_screen_failure.c_str());
}

}  // namespace kb
