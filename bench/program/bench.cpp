// Start-up runs, and the clicks and playback requests of the soak.
#include "bench.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <thread>

#include "processes.h"

namespace kb {

namespace {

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

}  // namespace

// Starts the subject and waits for its window and its welcome request.
Bench::Launch Bench::launch(Subject& s) {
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

void Bench::finish(Launch& l) {
    if (!l.process) return;
    kill_tree(l.process->pid(), l.process.get());
    l.process.reset();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::optional<kt::Request> Bench::wait_request(std::size_t from, const std::string& path,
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
void Bench::warm_up(Subject& s) {
    Launch l = launch(s);
    finish(l);
}

void Bench::startup_run(Subject& s, int run) {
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
bool Bench::settled(Launch& l, const char* when, std::string& failure) {
    if (!l.window || !l.welcome) {
        failure = std::string("no window or welcome request ") + when + "; stderr: " + tail(l.process->stderr_text());
        finish(l);
        return false;
    }
    std::this_thread::sleep_until(l.welcome->received + std::chrono::milliseconds(o_.settle_ms));
    return true;
}

// The link goes into kada-vod's input box as a user would put it there.
void Bench::put_link(const kt::Rect& client, const std::string& link) {
    x_.click(client.x + 154 + 60, client.y + 8 + 12);
    std::this_thread::sleep_for(100ms);
    x_.paste(link);
    x_.wait_paste_taken(5s);
    std::this_thread::sleep_for(200ms);
}

// Timed clicks, then more requests up to the soak's count, with the
// tree's memory before, half way and at the end.
void Bench::click_and_soak(Subject& s) {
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

}  // namespace kb
