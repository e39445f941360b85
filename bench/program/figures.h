// What the benchmark measures of each subject, run after run.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "processes.h"

namespace kb {

struct Stats {
    std::vector<double> v;
    bool empty() const { return v.empty(); }
    double median() const {
        auto s = v;
        std::sort(s.begin(), s.end());
        std::size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double min() const { return *std::min_element(v.begin(), v.end()); }
    double max() const { return *std::max_element(v.begin(), v.end()); }
};

enum class Go { Click, SurfProperty };

struct Subject {
    std::string key;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    Go go = Go::Click;
    bool ours = false;
    bool available = true;
    std::string failure;

    Stats map_ms, welcome_ms, pss_welcome_mib, dirty_welcome_mib, click_ms;
    std::map<std::string, Stats> trace_ms;  // from the program's KADA_TRACE lines
    TreeMemory breakdown;  // the last start-up run's tree
    std::vector<std::pair<int, TreeMemory>> soak_curve;  // after so many requests
    std::optional<double> soak_seconds;  // the untimed requests, settling excluded
    int soak_lost = 0;
    std::string first_play_target;
    std::optional<long> size_bytes, stripped_bytes;
    // The sample video playing: CPU seconds of the process tree and of the
    // X server over the window, and the frames the video showed in it.
    Stats play_cpu_s;
    std::optional<double> play_xserver_cpu_s;
    std::optional<long> play_frames;
    std::string play_failure;
    // Full screen on a playing video, entered and left again and again: the
    // time from the request (the video's double-click) to its first frame
    // at the monitor's size, the tree's PSS while in full screen and in the
    // window just before, and what went wrong.
    Stats full_screen_ms, pss_full_screen_mib, pss_before_full_screen_mib;
    int full_screen_entries = 0, full_screen_black = 0, full_screen_not_entered = 0, full_screen_not_back = 0,
        full_screen_black_after = 0;
    std::string full_screen_failure;
};

}  // namespace kb
