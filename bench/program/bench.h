// One subject's runs: start-up, clicks and the soak (bench.cpp), the
// sample video playing (playing.cpp), full screen entered and left
// (full_screen.cpp). Each fills the subject's figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common.h"
#include "figures.h"
#include "harness/harness.h"
#include "map_watcher.h"
#include "options.h"

namespace kb {

// Each run goes launch, then the measurement, then finish; launch resets the watcher and notes the
// server's request count first, so the waits that follow only match this start's window and
// requests.
class Bench {
public:
    Bench(Options o, kt::XSession& x, kt::RecordingServer& server) : o_(std::move(o)), x_(x), server_(server),
                                                                     watcher_(x.display_name()) {}

    // window and welcome stay empty when their waits time out; process is set from launch until
    // finish kills the tree and clears it.
    struct Launch {
        std::unique_ptr<kt::Process> process;
        std::optional<MapWatcher::Seen> window;
        std::optional<kt::Request> welcome;
        // Taken just before the process is created; the map and welcome times are measured from
        // it.
        Clock::time_point started;
    };

    Launch launch(Subject& s);
    void finish(Launch& l);
    std::optional<kt::Request> wait_request(std::size_t from, const std::string& path,
                                            std::chrono::milliseconds timeout);
    void warm_up(Subject& s);
    void startup_run(Subject& s, int run);
    bool settled(Launch& l, const char* when, std::string& failure);
    void put_link(const kt::Rect& client, const std::string& link);
    void click_and_soak(Subject& s);
    void play_cpu(Subject& s);
    void full_screen(Subject& s, int entries);

    // Keeps stderr short and on one line for a note: a 1000-character text becomes "..." plus its
    // last 600 characters, newlines turned to spaces.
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

}  // namespace kb
