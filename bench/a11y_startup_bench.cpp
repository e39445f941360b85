// What the accessibility bridge adds to the program's start-up: the time
// from starting the program to its main window being on screen, with the
// bridge off (as without any session bus) and on (a session bus with the
// accessibility bus, as on a desktop), and with it on, until the program is
// in the accessibility tree. Medians of RUNS runs (default 7); prints
// figures and asserts nothing.
//
//   build/bench/kada-a11y-startup-bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "harness/a11y.h"
#include "harness/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void figure(const char* what, double ms) { std::printf("%-56s %10.1f ms\n", what, ms); }

}  // namespace

int main() {
    int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 7;
    kt::XSession x;
    kt::A11ySession* bus = kt::A11ySession::get();
    if (!bus) {
        std::fprintf(stderr, "no session bus or AT-SPI client\n");
        return 1;
    }
    // Off: no session bus, no bridge. Bus only: the session bus without the
    // bridge, which tells the bridge's own share from the session bus's.
    enum Mode { Off, BusOnly, On };
    std::vector<double> times[3], registered;
    for (int i = 0; i < runs; ++i) {
        for (Mode mode : {Off, BusOnly, On}) {
            std::map<std::string, std::string> env;
            if (mode != Off) env = bus->program_env();
            if (mode == BusOnly) env.insert_or_assign("NO_AT_BRIDGE", std::string(1, '1'));
            auto t = Clock::now();
            kt::Process p(&x, kt::program_path(), {}, env);
            if (!x.wait_window(kt::kTitle, 30s)) {
                std::fprintf(stderr, "no window:\n%s\n", p.stderr_text().c_str());
                return 1;
            }
            times[mode].push_back(ms_since(t));
            if (mode == On && bus->wait_app(p.pid(), 30s)) registered.push_back(ms_since(t));
            p.kill_all();
            kt::wait_until([&] { return x.find_windows(kt::kTitle, false).empty(); }, 5s);
        }
    }
    std::printf("start-up, %d runs each (medians)\n", runs);
    figure("main window on screen, no session bus, bridge off", median(times[Off]));
    figure("main window on screen, session bus, bridge off", median(times[BusOnly]));
    figure("main window on screen, session bus, bridge on", median(times[On]));
    figure("in the accessibility tree, bridge on", median(registered));
    return 0;
}
