// Process trees, their memory and CPU time from /proc, and stopping them.
#include "processes.h"

#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "common.h"

namespace kb {

namespace {

std::map<pid_t, pid_t> parent_map() {
    std::map<pid_t, pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        std::string stat = kt::read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The name may hold spaces and parentheses: the fields start after
        // the last ')'.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            out[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    closedir(d);
    return out;
}

}  // namespace

// The process and all its descendants, the process first.
std::vector<pid_t> process_tree(pid_t root) {
    auto parents = parent_map();
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == out[i]) out.push_back(pid);
    return out;
}

std::string comm_of(pid_t pid) {
    std::string c = kt::read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
    return c;
}

// nullopt if the process is gone.
std::optional<Memory> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return std::nullopt;
    std::string key;
    Memory m;
    bool any = false;
    while (in >> key) {
        if (key == "Pss:") {
            in >> m.pss_kib;
            any = true;
        } else if (key == "Private_Dirty:") {
            in >> m.dirty_kib;
        }
        in.ignore(1 << 20, '\n');
    }
    if (!any) return std::nullopt;
    return m;
}

TreeMemory tree_memory(pid_t root) {
    TreeMemory t;
    for (pid_t p : process_tree(root))
        if (auto m = memory_of(p)) t.processes.push_back({p, comm_of(p), *m});
    return t;
}

// CPU time, user and system, of a process and of the children it has
// waited for; nullopt if the process is gone.
std::optional<double> cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream f(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 17 && f >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime, cutime, cstime
    return ticks / double(sysconf(_SC_CLK_TCK));
}

double tree_cpu_seconds(pid_t root) {
    double sum = 0;
    for (pid_t p : process_tree(root)) sum += cpu_seconds_of(p).value_or(0);
    return sum;
}

bool alive(pid_t pid) {
    std::string stat = kt::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Kills the tree and waits until none of it is left, reaping the orphans
// that came to the driver.
void kill_tree(pid_t root, kt::Process* owner) {
    for (int round = 0; round < 3; ++round) {
        auto pids = process_tree(root);
        for (pid_t p : pids) kill(p, SIGKILL);
        if (owner) owner->kill_all();
        auto end = Clock::now() + 5s;
        while (Clock::now() < end) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (pid_t p : pids)
                if (p != root && alive(p)) any = true;
            if (!any) break;
            std::this_thread::sleep_for(5ms);
        }
        if (process_tree(root).size() <= 1 && !alive(root)) return;
    }
}

// Everything the driver started, whoever its parent is now.
void kill_descendants() {
    pid_t self = getpid();
    for (int round = 0; round < 20; ++round) {
        auto pids = process_tree(self);
        if (pids.size() <= 1) break;
        for (pid_t p : pids)
            if (p != self) kill(p, SIGKILL);
        std::this_thread::sleep_for(20ms);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// Ctrl+C, a closed terminal or a kill: every process the run started goes
// with it. The handler only wakes a thread that does the work.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_stopping{false};

namespace {

// Killing the X server under the driver's own connections must not end the
// driver through Xlib's exit() while the helpers are still being stopped.
int on_x_io_error(Display*) {
    while (g_stopping) pause();
    std::fprintf(stderr, "the X server went away\n");
    std::_Exit(1);
}

}  // namespace

namespace {

void on_signal(int sig) {
    char c = static_cast<char>(sig);
    [[maybe_unused]] auto n = write(g_signal_pipe[1], &c, 1);
}

}  // namespace

void watch_signals() {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    XSetIOErrorHandler(on_x_io_error);
    std::thread([] {
        char c = 0;
        while (read(g_signal_pipe[0], &c, 1) != 1) {
        }
        g_stopping = true;
        kill_descendants();
        static const char msg[] = "\ninterrupted: every process the benchmark started is stopped\n";
        [[maybe_unused]] auto n = write(2, msg, sizeof msg - 1);
        _exit(128 + c);
    }).detach();
}

}  // namespace kb
