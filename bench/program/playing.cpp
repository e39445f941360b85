// The sample video playing: the CPU time of the subject's process tree and
// of the X server, and the frames the page reports.
#include <X11/Xlib.h>

#include <cstdlib>
#include <thread>

#include "bench.h"
#include "processes.h"

namespace kb {

// The sample video, sent for as in the click figure (the link pasted and
// the play button clicked; the floor's button and surf's _SURF_GO lead
// to the same play page), played for o_.play_seconds from a second after
// the video was asked for: the CPU time of the whole process tree, and of
// the X server, which puts on the screen what the tree sends it. The page
// reports the frames the video has shown, so that a subject that stalled
// or dropped frames is seen, not taken for a thrifty one.
void Bench::play_cpu(Subject& s) {
    Subject p = s;
    const std::string play_url = o_.play_prefix + o_.sample_link;
    if (p.key == "floor") p.argv[2] = play_url;
    Launch l = launch(p);
    if (!settled(l, "before the video", s.play_failure)) return;
    kt::Rect client = x_.client_rect(l.window->window);
    std::size_t before = server_.request_count();
    if (s.go == Go::Click) {
        if (s.ours) put_link(client, o_.sample_link);
        x_.click(client.x + 730, client.y + 19);
    } else {
        Display* dpy = x_.dpy();
        XChangeProperty(dpy, l.window->window, XInternAtom(dpy, "_SURF_GO", False),
                        XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(play_url.c_str()),
                        static_cast<int>(play_url.size() + 1));
        XSync(dpy, False);
    }
    if (!wait_request(before, "/media/", 10s)) {
        s.play_failure = "the video was never asked for; stderr: " + tail(l.process->stderr_text());
        finish(l);
        return;
    }
    std::this_thread::sleep_for(1s);
    const pid_t root = l.process->pid(), xserver = x_.server_pid();
    // The reports' frame counts, from the last one before the window to
    // the first one after it. The count may start again at each seek back.
    auto frames_between = [&](Clock::time_point from, Clock::time_point to) -> std::optional<long> {
        std::optional<long> last, shown;
        for (const auto& r : server_.requests_to(kTickPath)) {
            auto at = r.target.find("f=");
            if (at == std::string::npos) continue;
            long f = std::atol(r.target.c_str() + at + 2);
            if (r.received <= from) {
                last = f;
                continue;
            }
            if (last) shown = shown.value_or(0) + (f >= *last ? f - *last : f);
            last = f;
            if (r.received >= to) break;
        }
        return shown;
    };
    auto t0 = Clock::now();
    double cpu0 = tree_cpu_seconds(root), x0 = cpu_seconds_of(xserver).value_or(0);
    std::this_thread::sleep_for(std::chrono::seconds(o_.play_seconds));
    double cpu1 = tree_cpu_seconds(root), x1 = cpu_seconds_of(xserver).value_or(0);
    auto t1 = Clock::now();
    std::this_thread::sleep_for(600ms);  // the page's next report
    s.play_cpu_s.v.push_back(cpu1 - cpu0);
    s.play_xserver_cpu_s = x1 - x0;
    s.play_frames = frames_between(t0, t1);
    finish(l);
}

}  // namespace kb
