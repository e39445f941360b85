// Start-up, click latency, memory and size of kada-vod beside two peers: the
// floor (the least GTK + WebKitGTK program that shows the same page) and
// Debian's surf browser. Everything runs under its own Xvfb and openbox, in a
// network namespace of its own, against a recording server on the play
// service's port. It prints figures and asserts nothing.
//
// bench/run builds and starts it; see bench/README.md for what each figure
// means.
//
// This file starts things and runs the figures in turn; the runs themselves
// are in program/bench.cpp, program/playing.cpp and program/full_screen.cpp,
// the table in program/report.cpp.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "program/bench.h"
#include "program/common.h"
#include "program/executables.h"
#include "program/figures.h"
#include "program/full_screen.h"
#include "program/options.h"
#include "program/pages.h"
#include "program/processes.h"
#include "program/report.h"

using namespace kb;

int main(int argc, char** argv) {
    Options o;
    if (!parse_options(argc, argv, o)) return 2;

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
        print_full_screen_soak(ours, ms_between(t0, Clock::now()) / 1000.0);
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

    print_report(o, subjects, elapsed);
    return 0;
}
