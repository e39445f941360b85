// Start-up, click latency, memory and size of kada-vod beside two peers: the
// floor (the least GTK + WebKitGTK program that shows the same page) and
// Debian's surf browser. Everything runs under its own Xvfb and openbox, in a
// network namespace of its own, against a recording server on the play
// service's port. It prints figures and asserts nothing.
//
// bench/run builds and starts it; see bench/README.md for what each figure
// means.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "program/common.h"
#include "program/figures.h"
#include "program/map_watcher.h"
#include "program/processes.h"
#include "program/table.h"

using namespace kb;

namespace {

struct Options {
    std::string program, floor, surf = "surf", welcome_file, play_file, link;
    // The play page of the sample video, and the video itself.
    std::string playing_file, media_file, play_script_file, sample_link = "http://127.0.0.1:8765/media/sample.webm";
    int play_seconds = 10;
    int runs = 7, clicks = 30, soak = 1000;
    // Entries into full screen for the figures; with full_screen_only, the
    // soak's count and nothing else is measured.
    int full_screen = 10;
    bool full_screen_only = false;
    std::string shots_dir;
    int settle_ms = 1500, click_gap_ms = 300, soak_gap_ms = 20;
    // Given to every subject alike, for what-if runs such as
    // WEBKIT_DISABLE_COMPOSITING_MODE=1.
    std::map<std::string, std::string> env;
    std::string play_prefix, welcome_url;
};

const char* kWelcomePath = "/img/1.html";
const char* kPlayPath = "/play.php";
// Where the sample's play page, as the bench serves it, reports how many
// frames the video has shown (its playback quality's total), twice a second.
const char* kTickPath = "/bench-tick";

// The play page of the sample video made to play on, and to report its
// frames to kTickPath. The same page for every subject. It plays on by
// seeking back shortly before the end, not with the loop attribute: with
// that, the engine's player on this GStreamer now and then stops at the loop
// point for seconds (one to six times a minute, over HTTP only), and a
// subject that happened to stall would look thrifty.
std::string playing_page(std::string html) {
    const std::string report =
        "<script>(function(){var v=document.querySelector('video');"
        "if(v)v.addEventListener('timeupdate',function(){if(v.currentTime>v.duration-0.4)v.currentTime=0;});})();"
        "setInterval(function(){var v=document.querySelector('video');"
        "if(v)new Image().src='/bench-tick?f='+(v.getVideoPlaybackQuality?v.getVideoPlaybackQuality().totalVideoFrames:-1)"
        "+'&t='+v.currentTime.toFixed(2)+'&p='+(v.paused?1:0)+'&e='+(v.error?v.error.code:0)+'&n='+Date.now();"
        "},500);</script>";
    auto end = html.rfind("</body>");
    html.insert(end == std::string::npos ? html.size() : end, report);
    return html;
}

// A play page whose video, the sample, plays on and goes to full screen on a
// double-click and leaves it on the key Q, as a player's own button would.
std::string full_screen_page() {
    return "<!doctype html><html><body style='margin:0;background:#000'>"
           "<video id=v src='/media/sample.webm' autoplay muted width=854 height=488 style='display:block'></video>"
           "<script>var v=document.getElementById('v');"
           "v.addEventListener('timeupdate',function(){if(v.currentTime>v.duration-0.4)v.currentTime=0;});"
           // On a busy machine the last moments may pass with no time update:
           // the clip then ends and stops, and is started again.
           "v.addEventListener('ended',function(){v.currentTime=0;v.play();});"
           "v.addEventListener('dblclick',function(){if(!document.fullscreenElement)v.requestFullscreen();});"
           "document.addEventListener('keydown',function(e){"
           "if(e.key=='q'&&document.fullscreenElement)document.exitFullscreen();});"
           "</script></body></html>";
}

// The sample's yellow bar.
bool yellow(std::uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 180 && g > 180 && b < 80;
}

// Trace lines the program writes to standard error when KADA_TRACE=1:
// "kada-trace: KEY MILLISECONDS".
std::map<std::string, double> parse_trace(const std::string& err) {
    std::map<std::string, double> out;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("kada-trace: ");
        if (at == std::string::npos) continue;
        std::istringstream f(line.substr(at + 12));
        std::string key;
        double value = 0;
        if (f >> key >> value) out[key] = value;
    }
    return out;
}

class Bench {
public:
    Bench(Options o, kt::XSession& x, kt::RecordingServer& server) : o_(std::move(o)), x_(x), server_(server),
                                                                     watcher_(x.display_name()) {}

    struct Launch {
        std::unique_ptr<kt::Process> process;
        std::optional<MapWatcher::Seen> window;
        std::optional<kt::Request> welcome;
        Clock::time_point started;
    };

    // Starts the subject and waits for its window and its welcome request.
    Launch launch(Subject& s) {
        Launch l;
        watcher_.reset();
        std::size_t before = server_.request_count();
        std::vector<std::string> args(s.argv.begin() + 1, s.argv.end());
        l.started = Clock::now();
        l.process = std::make_unique<kt::Process>(&x_, s.argv[0], args, s.env);
        l.window = watcher_.wait_viewable(l.process->pid(), 30s);
        l.welcome = wait_request(before, kWelcomePath, l.window ? 30s : 1s);
        return l;
    }

    void finish(Launch& l) {
        if (!l.process) return;
        kill_tree(l.process->pid(), l.process.get());
        l.process.reset();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::optional<kt::Request> wait_request(std::size_t from, const std::string& path,
                                            std::chrono::milliseconds timeout) {
        auto end = Clock::now() + timeout;
        while (true) {
            if (server_.request_count() > from) {
                auto all = server_.requests();
                for (std::size_t i = from; i < all.size(); ++i)
                    if (all[i].target.rfind(path, 0) == 0) return all[i];
            }
            if (Clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(200us);
        }
    }

    // One start that is not counted: the first start after a build reads
    // libraries and font caches from disk, and would land on whichever
    // subject happens to go first.
    void warm_up(Subject& s) {
        Launch l = launch(s);
        finish(l);
    }

    void startup_run(Subject& s, int run) {
        Launch l = launch(s);
        if (!l.window || !l.welcome) {
            s.failure = std::string(!l.window ? "no window" : "no welcome request") + " in start-up run " +
                        std::to_string(run + 1) + "; stderr: " + tail(l.process->stderr_text());
            note("  %s: %s", s.key.c_str(), s.failure.c_str());
            finish(l);
            return;
        }
        s.map_ms.v.push_back(ms_between(l.started, l.window->at));
        s.welcome_ms.v.push_back(ms_between(l.started, l.welcome->received));
        std::this_thread::sleep_until(std::max(l.window->at, l.welcome->received) +
                                      std::chrono::milliseconds(o_.settle_ms));
        TreeMemory mem = tree_memory(l.process->pid());
        s.pss_welcome_mib.v.push_back(mem.pss_mib());
        s.dirty_welcome_mib.v.push_back(mem.dirty_mib());
        s.breakdown = mem;
        if (s.ours)
            for (const auto& [k, v] : parse_trace(l.process->stderr_text())) s.trace_ms[k].v.push_back(v);
        finish(l);
    }

    // Whether the subject came up with its window and its welcome request;
    // then waits the settling time after that request. Otherwise says why
    // and stops it.
    bool settled(Launch& l, const char* when, std::string& failure) {
        if (!l.window || !l.welcome) {
            failure = std::string("no window or welcome request ") + when + "; stderr: " + tail(l.process->stderr_text());
            finish(l);
            return false;
        }
        std::this_thread::sleep_until(l.welcome->received + std::chrono::milliseconds(o_.settle_ms));
        return true;
    }

    // The link goes into kada-vod's input box as a user would put it there.
    void put_link(const kt::Rect& client, const std::string& link) {
        x_.click(client.x + 154 + 60, client.y + 8 + 12);
        std::this_thread::sleep_for(100ms);
        x_.paste(link);
        x_.wait_paste_taken(5s);
        std::this_thread::sleep_for(200ms);
    }

    // Timed clicks, then more requests up to the soak's count, with the
    // tree's memory before, half way and at the end.
    void click_and_soak(Subject& s) {
        Launch l = launch(s);
        if (!settled(l, "before the clicks", s.failure)) return;
        kt::Rect client = x_.client_rect(l.window->window);
        if (s.ours) put_link(client, o_.link);
        const int bx = client.x + 730, by = client.y + 19;
        x_.move_pointer(bx, by);
        std::this_thread::sleep_for(200ms);
        Display* dpy = x_.dpy();
        Atom go = XInternAtom(dpy, "_SURF_GO", False);
        Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        const std::string play_url = o_.play_prefix + o_.link;

        auto one = [&](std::chrono::milliseconds hold) -> std::optional<double> {
            std::size_t before = server_.request_count();
            Clock::time_point t0;
            if (s.go == Go::Click) {
                XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
                XSync(dpy, False);
                std::this_thread::sleep_for(hold);
                t0 = Clock::now();
                XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
                XSync(dpy, False);
            } else {
                t0 = Clock::now();
                XChangeProperty(dpy, l.window->window, go, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(play_url.c_str()),
                                static_cast<int>(play_url.size() + 1));
                XSync(dpy, False);
            }
            auto r = wait_request(before, kPlayPath, 5s);
            if (!r) return std::nullopt;
            if (s.first_play_target.empty()) s.first_play_target = r->target;
            return ms_between(t0, r->received);
        };

        s.soak_curve.push_back({0, tree_memory(l.process->pid())});
        int done = 0;
        for (int i = 0; i < o_.clicks; ++i) {
            auto v = one(10ms);
            ++done;
            if (v) s.click_ms.v.push_back(*v);
            else ++s.soak_lost;
            std::this_thread::sleep_for(std::chrono::milliseconds(o_.click_gap_ms));
        }
        auto soak_start = Clock::now();
        double settled = 0;
        const int half = std::max(o_.soak / 2, o_.clicks + 1);
        while (done < o_.soak) {
            if (!one(2ms)) ++s.soak_lost;
            ++done;
            std::this_thread::sleep_for(std::chrono::milliseconds(o_.soak_gap_ms));
            if (done == half || done == o_.soak) {
                if (done == o_.soak) s.soak_seconds = ms_between(soak_start, Clock::now()) / 1000.0 - settled;
                std::this_thread::sleep_for(std::chrono::milliseconds(o_.settle_ms));
                settled += o_.settle_ms / 1000.0;
                s.soak_curve.push_back({done, tree_memory(l.process->pid())});
            }
        }
        finish(l);
    }

    // The sample video, sent for as in the click figure (the link pasted and
    // the play button clicked; the floor's button and surf's _SURF_GO lead
    // to the same play page), played for o_.play_seconds from a second after
    // the video was asked for: the CPU time of the whole process tree, and of
    // the X server, which puts on the screen what the tree sends it. The page
    // reports the frames the video has shown, so that a subject that stalled
    // or dropped frames is seen, not taken for a thrifty one.
    void play_cpu(Subject& s) {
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

    // The sample video playing in kada-vod's browser box, then full screen
    // entered with a double-click on the video and left with Q (the page)
    // or Esc (the window), entries times. An entry whose picture does not
    // reach the monitor's edges within 10 s is a black one: the window
    // covers the monitor, and the video's frames are not drawn.
    // The first entry after the video has played in the window for a moment
    // gives the PSS figure, taken 1.5 s after its first frame.
    void full_screen(Subject& s, int entries) {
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
            x_.click(c.x + vx, c.y + vy);
            std::this_thread::sleep_for(60ms);
            x_.click(c.x + vx, c.y + vy);
            ++s.full_screen_entries;
            if (!kt::wait_until([&] { return same(x_.client_rect(w), monitor); }, 10s)) {
                ++s.full_screen_not_entered;
                note("  entry %d: the window did not cover the monitor %s", i + 1, shot("not-entered-" + std::to_string(i + 1)).c_str());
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
            x_.key(i % 2 ? "Escape" : "q");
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

    static std::string tail(std::string t) {
        if (t.size() > 600) t = "..." + t.substr(t.size() - 600);
        std::replace(t.begin(), t.end(), '\n', ' ');
        return t;
    }

private:
    Options o_;
    kt::XSession& x_;
    kt::RecordingServer& server_;
    MapWatcher watcher_;
};

std::optional<long> file_size(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<long>(st.st_size);
}

std::optional<long> stripped_size(const std::string& path) {
    kt::TempDir dir;
    std::string out = dir.file("stripped");
    kt::Process strip(nullptr, "strip", {"-o", out, path});
    if (strip.wait_exit(30s) != 0) return std::nullopt;
    return file_size(out);
}

std::string find_in_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream in(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(in, dir, ':')) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--program") o.program = v;
        else if (k == "--floor") o.floor = v;
        else if (k == "--surf") o.surf = v;
        else if (k == "--welcome") o.welcome_file = v;
        else if (k == "--play") o.play_file = v;
        else if (k == "--link") o.link = v;
        else if (k == "--playing") o.playing_file = v;
        else if (k == "--media") o.media_file = v;
        else if (k == "--play-script") o.play_script_file = v;
        else if (k == "--sample-link") o.sample_link = v;
        else if (k == "--play-seconds") o.play_seconds = std::max(1, std::atoi(v.c_str()));
        else if (k == "--runs") o.runs = std::max(1, std::atoi(v.c_str()));
        else if (k == "--clicks") o.clicks = std::max(1, std::atoi(v.c_str()));
        else if (k == "--soak") o.soak = std::max(2, std::atoi(v.c_str()));
        else if (k == "--settle-ms") o.settle_ms = std::max(0, std::atoi(v.c_str()));
        else if (k == "--full-screen") o.full_screen = std::max(0, std::atoi(v.c_str()));
        else if (k == "--full-screen-soak") {
            o.full_screen = std::max(1, std::atoi(v.c_str()));
            o.full_screen_only = true;
        } else if (k == "--shots") o.shots_dir = v;
        else if (k == "--env" && v.find('=') != std::string::npos)
            o.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    bool enough = o.full_screen_only ? !o.program.empty() && !o.media_file.empty() && !o.welcome_file.empty()
                                     : !o.program.empty() && !o.floor.empty() && !o.welcome_file.empty() &&
                                           !o.play_file.empty();
    if (!enough) {
        std::fprintf(stderr,
                     "usage: %s --program EXE --floor EXE --welcome HTML --play HTML [--surf EXE] [--link TEXT]\n"
                     "          [--runs N] [--clicks N] [--soak N] [--settle-ms MS] [--env NAME=VALUE]...\n"
                     "          [--playing HTML --media VIDEO [--play-script JS] [--sample-link URL] [--play-seconds S]]\n"
                     "          [--full-screen N] [--full-screen-soak N [--shots DIR]]\n",
                     argv[0]);
        return 2;
    }
    o.soak = std::max(o.soak, o.clicks + 2);

    // Before any thread: the namespace and the signal watch cover all that
    // follows.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!kt::isolate_network()) {
        std::fprintf(stderr, "cannot make a network namespace (needs root or user namespaces)\n");
        return 1;
    }
    watch_signals();
    // A failure anywhere, even before the X session is whole, still stops
    // everything started so far.
    std::set_terminate([] {
        try {
            if (auto e = std::current_exception()) std::rethrow_exception(e);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        } catch (...) {
        }
        g_stopping = true;
        kill_descendants();
        std::_Exit(1);
    });

    const int port = kt::play_service_port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    o.welcome_url = "http://" + host + kWelcomePath;
    o.play_prefix = "http://" + host + kPlayPath + std::string("?str=");
    std::string welcome_html = kt::read_file(o.welcome_file);
    std::string play_html = o.play_file.empty() ? std::string() : kt::read_file(o.play_file);

    std::vector<Subject> subjects(3);
    subjects[0].key = "kada-vod";
    subjects[0].argv = {o.program};
    subjects[0].env = {{"KADA_TRACE", "1"}};
    subjects[0].ours = true;
    subjects[1].key = "floor";
    subjects[1].argv = {o.floor, o.welcome_url, o.play_prefix + o.link};
    subjects[2].key = "surf";
    subjects[2].argv = {find_in_path(o.surf), o.welcome_url};
    subjects[2].go = Go::SurfProperty;
    subjects[2].available = !subjects[2].argv[0].empty();
    for (auto& s : subjects)
        for (const auto& [k, v] : o.env) s.env[k] = v;

    kt::XSession x(1024, 768);
    auto server = std::make_unique<kt::RecordingServer>(port);
    server->route(kWelcomePath, welcome_html);
    server->route(kPlayPath, play_html);

    if (!o.full_screen_only)
        std::printf("kada-vod benchmark: %d start-up runs, %d timed clicks, %d playback requests; pages %zu + %zu bytes\n",
                    o.runs, o.clicks, o.soak, welcome_html.size(), play_html.size());
    for (const auto& [k, v] : o.env) std::printf("every subject runs with %s=%s\n", k.c_str(), v.c_str());
    std::fflush(stdout);

    // A fresh server per soak and per video run: its finished connection
    // threads are only collected when it goes.
    auto fresh_server = [&](const auto& play) {
        server.reset();
        server = std::make_unique<kt::RecordingServer>(port);
        server->route(kWelcomePath, welcome_html);
        server->route(kPlayPath, play);
    };

    // Full screen on the playing sample, the program alone.
    auto full_screen_server = [&] {
        server.reset();
        server = std::make_unique<kt::RecordingServer>(port);
        server->route(kWelcomePath, welcome_html);
        server->route(kPlayPath, full_screen_page());
        server->route("/media/", kt::Response{200, "video/webm", {}, kt::read_file(o.media_file), true});
    };
    if (o.full_screen_only) {
        Subject& ours = subjects[0];
        note("full screen entered and left %d times", o.full_screen);
        auto t0 = Clock::now();
        try {
            full_screen_server();
            Bench fs(o, x, *server);
            fs.full_screen(ours, o.full_screen);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "benchmark failed: %s\n", e.what());
            kill_descendants();
            return 1;
        }
        std::printf("full screen on the playing sample, 1024 x 768, %d entries in %.0f s:\n", ours.full_screen_entries,
                    ms_between(t0, Clock::now()) / 1000.0);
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
        return 0;
    }

    auto t_begin = Clock::now();
    try {
        {
            Bench bench(o, x, *server);
            note("warming up");
            for (auto& s : subjects)
                if (s.available) bench.warm_up(s);
            // Interleaved, so that a slow spell of the machine hits every
            // subject alike.
            for (int run = 0; run < o.runs; ++run) {
                note("start-up run %d/%d", run + 1, o.runs);
                for (auto& s : subjects)
                    if (s.available) bench.startup_run(s, run);
            }
        }
        for (auto& s : subjects) {
            if (!s.available) continue;
            note("clicks and %d playback requests: %s", o.soak, s.key.c_str());
            fresh_server(play_html);
            Bench soak(o, x, *server);
            soak.click_and_soak(s);
        }
        if (!o.playing_file.empty() && !o.media_file.empty()) {
            kt::Response playing{200, "text/html; charset=utf-8", {}, playing_page(kt::read_file(o.playing_file))};
            kt::Response video{200, "video/webm", {}, kt::read_file(o.media_file), true};
            for (auto& s : subjects) {
                if (!s.available) continue;
                note("the sample video playing for %d s: %s", o.play_seconds, s.key.c_str());
                fresh_server(playing);  // routes go by path: every play request gets the sample's page
                server->route("/media/", video);
                // The play page's script: where the engine refuses to start a
                // video with sound by itself (the floor's and surf's default),
                // it starts it muted.
                if (!o.play_script_file.empty())
                    server->route("/img/play.js",
                                  kt::Response{200, "text/javascript", {}, kt::read_file(o.play_script_file)});
                server->route(kTickPath, kt::Response{200, "text/plain", {}, ""});
                Bench play(o, x, *server);
                play.play_cpu(s);
            }
        }
        if (!o.media_file.empty() && o.full_screen > 0) {
            note("full screen entered and left %d times: kada-vod", o.full_screen);
            full_screen_server();
            Bench fs(o, x, *server);
            fs.full_screen(subjects[0], o.full_screen);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        kill_descendants();
        return 1;
    }
    for (auto& s : subjects) {
        if (!s.available) continue;
        s.size_bytes = file_size(s.argv[0]);
        s.stripped_bytes = stripped_size(s.argv[0]);
    }
    double elapsed = ms_between(t_begin, Clock::now()) / 1000.0;

    // ---- the table ----
    Subject& ours = subjects[0];
    Subject& floor = subjects[1];
    Subject& surf = subjects[2];
    Table t;
    {
        auto at_most = [&](Stats Subject::*m, double times) {
            return !(ours.*m).empty() && !(floor.*m).empty() && (ours.*m).median() <= times * (floor.*m).median();
        };
        bool met = at_most(&Subject::welcome_ms, 1.0) &&
                   (surf.welcome_ms.empty() || ours.welcome_ms.median() < surf.welcome_ms.median());
        figure_rows(t, "start-up: exec -> window viewable (ms)", &Subject::map_ms, subjects, 1,
                    "<= floor" + verdict(at_most(&Subject::map_ms, 1.0)));
        t.rule();
        figure_rows(t, "start-up: exec -> welcome request (ms)", &Subject::welcome_ms, subjects, 1,
                    "<= floor (aim 0.90 x), < surf" + verdict(met));
        t.rule();
    }
    {
        bool met = !ours.click_ms.empty() && ours.click_ms.median() < 10.0;
        figure_rows(t, "click -> play request (ms)", &Subject::click_ms, subjects, 2, "< 10 ms" + verdict(met));
        t.rule();
    }
    const std::vector<std::pair<std::string, std::string>> traced = {
        {"created", "creation-complete handler (ms)"},
        {"skin", "skin attach (ms)"},
        {"balloon", "balloon rendering (ms)"},
        {"deploy", "deployment (ms)"},
        {"sandbox", "web sandbox probe (ms)"},
        {"clear", "clearing pages' stored data (ms)"},
    };
    for (const auto& [key, label] : traced) {
        Row r{label, "kada-vod", "n/a (not built yet)", "", "", "", "", "", "-"};
        auto it = ours.trace_ms.find(key);
        if (it != ours.trace_ms.end() && !it->second.empty()) {
            r.median = fmt(it->second.median(), 2);
            r.min = fmt(it->second.min(), 2);
            r.max = fmt(it->second.max(), 2);
            r.runs = std::to_string(it->second.v.size());
            if (key == "balloon") r.goal = "< 5 ms" + verdict(it->second.median() < 5.0);
        }
        t.add(r);
    }
    t.rule();
    {
        bool met = !ours.pss_welcome_mib.empty() && !floor.pss_welcome_mib.empty() &&
                   ours.pss_welcome_mib.median() <= 0.85 * floor.pss_welcome_mib.median();
        figure_rows(t, "PSS, welcome page loaded (MiB)", &Subject::pss_welcome_mib, subjects, 1,
                    "<= 0.85 x floor" + verdict(met));
        t.rule();
        figure_rows(t, "private dirty, welcome loaded (MiB)", &Subject::dirty_welcome_mib, subjects, 1, "-");
        t.rule();
    }
    {
        // Judged on private dirty memory; see Memory.
        auto soak_rows = [&](const std::string& label, double (TreeMemory::*mib)() const, bool judge) {
            bool first = true;
            for (auto& s : subjects) {
                Row r = subject_row(label, s, first);
                if (s.soak_curve.size() < 3) {
                    r.median = !s.available ? "n/a (not installed)" : "failed";
                    t.add(r);
                    continue;
                }
                double start = (s.soak_curve[0].second.*mib)(), mid = (s.soak_curve[1].second.*mib)(),
                       end = (s.soak_curve[2].second.*mib)();
                r.median = fmt(end, 1);
                r.runs = "1";
                r.goal = "growth " + fmt(end - start, 1) + " (first half " + fmt(mid - start, 1) +
                         ", second half " + fmt(end - mid, 1) + ")";
                if (s.ours) {
                    auto last = [&](const Subject& p) -> std::string {
                        return p.soak_curve.size() < 3 ? "-" : fmt(end / (p.soak_curve[2].second.*mib)(), 2);
                    };
                    r.vs_floor = last(floor);
                    r.vs_surf = last(surf);
                    // Bounded: the second half adds no more than half of
                    // what the first half did, or under 1 MiB.
                    if (judge) r.goal += "; bounded" + verdict((end - mid) <= std::max(1.0, (mid - start) / 2));
                    else r.goal += "; judged on private dirty below";
                }
                t.add(r);
            }
            t.rule();
        };
        const std::string after = " after " + std::to_string(o.soak) + " requests (MiB)";
        soak_rows("PSS" + after, &TreeMemory::pss_mib, false);
        soak_rows("private dirty" + after, &TreeMemory::dirty_mib, true);
    }
    if (!o.playing_file.empty()) {
        bool met = !ours.play_cpu_s.empty() && !floor.play_cpu_s.empty() &&
                   ours.play_cpu_s.median() <= floor.play_cpu_s.median();
        figure_rows(t, "CPU, sample video playing " + std::to_string(o.play_seconds) + " s (s)",
                    &Subject::play_cpu_s, subjects, 2, "<= floor" + verdict(met));
        t.rule();
    }
    if (!o.media_file.empty() && o.full_screen > 0) {
        std::string black = std::to_string(ours.full_screen_black) + " black in " +
                            std::to_string(ours.full_screen_entries);
        figure_rows(t, "full screen: request -> first frame at 1024x768 (ms)", &Subject::full_screen_ms, subjects, 0,
                    black + verdict(ours.full_screen_entries > 0 && ours.full_screen_black == 0), "not measured");
        t.rule();
        figure_rows(t, "PSS, video playing in the window (MiB)", &Subject::pss_before_full_screen_mib, subjects, 1,
                    "-", "not measured");
        figure_rows(t, "PSS, video playing in full screen (MiB)", &Subject::pss_full_screen_mib, subjects, 1, "-",
                    "not measured");
        t.rule();
    }
    {
        auto size_rows = [&](const std::string& label, std::optional<long> Subject::*member, bool goal) {
            bool first = true;
            for (auto& s : subjects) {
                Row r = subject_row(label, s, first);
                auto v = s.*member;
                r.median = v ? fmt(*v / 1024.0, 1) : (s.available ? "failed" : "n/a (not installed)");
                if (v) r.runs = "1";
                if (s.ours && v) {
                    auto f = floor.*member, u = surf.*member;
                    r.vs_floor = f ? fmt(double(*v) / *f, 2) : "-";
                    r.vs_surf = u ? fmt(double(*v) / *u, 2) : "-";
                    if (goal) r.goal = "< 3 MiB" + verdict(*v < 3L * 1024 * 1024);
                }
                t.add(r);
            }
        };
        size_rows("executable, unstripped (KiB)", &Subject::size_bytes, true);
        size_rows("executable, stripped (KiB)", &Subject::stripped_bytes, true);
    }
    std::printf("\n");
    t.print();

    // ---- what helps read it ----
    // Runs of the subjects follow each other closely, so the ratio within
    // each run is less touched by the machine's other work than the ratio of
    // the medians.
    std::printf("\nstart-up, kada-vod / floor within each run:\n");
    for (auto [label, member] : {std::pair{"window viewable", &Subject::map_ms},
                                 std::pair{"welcome request", &Subject::welcome_ms}}) {
        const Stats& a = ours.*member;
        const Stats& b = floor.*member;
        if (a.v.size() != b.v.size() || a.empty()) continue;
        Stats r;
        for (std::size_t i = 0; i < a.v.size(); ++i) r.v.push_back(a.v[i] / b.v[i]);
        std::printf("  %-16s median %.2f (min %.2f, max %.2f)\n", label, r.median(), r.min(), r.max());
    }
    std::printf("\nPSS by process, last start-up run (MiB):\n");
    for (auto& s : subjects)
        if (!s.breakdown.processes.empty()) std::printf("  %-9s %s\n", s.key.c_str(), s.breakdown.by_name().c_str());
    std::printf("\nplayback requests (PSS by process after so many requests, MiB):\n");
    for (auto& s : subjects) {
        if (!s.available) continue;
        std::printf("  %s:", s.key.c_str());
        if (s.soak_seconds)
            std::printf(" the untimed %d took %.1f s; %d clicks brought no request", o.soak - o.clicks,
                        *s.soak_seconds, s.soak_lost);
        std::printf("\n");
        for (const auto& [n, mem] : s.soak_curve)
            std::printf("    %5d  PSS %.1f, private dirty %.1f: %s\n", n, mem.pss_mib(), mem.dirty_mib(),
                        mem.by_name().c_str());
    }
    std::printf("  play request target seen: %s\n", ours.first_play_target.empty() ? "(none)"
                                                                                    : ours.first_play_target.c_str());
    if (ours.first_play_target != std::string(kPlayPath) + "?str=" + o.link)
        std::printf("  note: kada-vod's play request does not carry the pasted link\n");
    if (!o.playing_file.empty()) {
        std::printf("\nthe sample video playing (%d s, from a second after it was asked for):\n", o.play_seconds);
        for (auto& s : subjects) {
            if (!s.available) continue;
            std::printf("  %-9s", s.key.c_str());
            if (s.play_cpu_s.empty()) {
                std::printf(" failed: %s\n", s.play_failure.c_str());
                continue;
            }
            std::printf(" tree %.2f s CPU, X server %.2f s", s.play_cpu_s.median(), s.play_xserver_cpu_s.value_or(0));
            if (s.play_frames) std::printf(", %ld frames shown (the clip runs at 15 a second)", *s.play_frames);
            else std::printf(", no frame reports from the page");
            std::printf("\n");
        }
    }
    std::printf("\nnotes:\n"
                "  floor: a GtkWindow with a WebKitWebView (all defaults) and one GtkButton at the play button's\n"
                "         place that loads the play URL: its click figure is a real XTest click on that button.\n"
                "  surf:  has no play button; its 'click' figure is the time from setting its _SURF_GO window\n"
                "         property to the play request, i.e. navigation without GTK input handling.\n"
                "  PSS is summed over the process and all its descendants (WebKit's web and network processes,\n"
                "  bwrap); the welcome figure is taken %d ms after the welcome request.\n",
                o.settle_ms);
    for (auto& s : subjects)
        if (!s.failure.empty()) std::printf("  %s failed once: %s\n", s.key.c_str(), s.failure.c_str());
    if (!ours.full_screen_failure.empty()) std::printf("  full screen failed: %s\n", ours.full_screen_failure.c_str());
    std::printf("  measuring took %.0f s\n", elapsed);
    return 0;
}
