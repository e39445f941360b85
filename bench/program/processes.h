// Process trees, read from /proc. The driver is a child subreaper, so the
// engine's helpers stay in its tree even when their parents die first.
// Also: their memory and CPU time, stopping them, and stopping everything
// the benchmark started when it is interrupted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace kb {

// The process and all its descendants, the process first.
std::vector<pid_t> process_tree(pid_t root);

std::string comm_of(pid_t pid);

// PSS charges each shared page to its sharers in equal parts, so it moves
// with whatever else on the machine maps the same libraries (another WebKit
// program, say), and it drops when the kernel's proactive reclaim (DAMON
// pageout, on here) takes clean pages of mapped files away. Private dirty
// pages, the heaps and what the program wrote, move with neither: with no
// swap they stay until the program frees them, so growth is judged on them.
struct Memory {
    long pss_kib = 0;
    long dirty_kib = 0;
};

// nullopt if the process is gone.
std::optional<Memory> memory_of(pid_t pid);

struct ProcessMemory {
    pid_t pid;
    std::string name;
    Memory mem;
};

struct TreeMemory {
    std::vector<ProcessMemory> processes;
    double pss_mib() const {
        long t = 0;
        for (const auto& p : processes) t += p.mem.pss_kib;
        return t / 1024.0;
    }
    double dirty_mib() const {
        long t = 0;
        for (const auto& p : processes) t += p.mem.dirty_kib;
        return t / 1024.0;
    }
    // PSS per kind of process, the engine's names cut short by the kernel.
    std::string by_name() const {
        std::map<std::string, double> sums;
        for (const auto& p : processes) sums[p.name] += p.mem.pss_kib / 1024.0;
        std::string out;
        for (const auto& [name, mib] : sums) {
            char b[96];
            std::snprintf(b, sizeof b, "%s%s %.1f", out.empty() ? "" : ", ", name.c_str(), mib);
            out += b;
        }
        return out;
    }
};

TreeMemory tree_memory(pid_t root);

// CPU time, user and system, of a process and of the children it has
// waited for; nullopt if the process is gone.
std::optional<double> cpu_seconds_of(pid_t pid);

double tree_cpu_seconds(pid_t root);

bool alive(pid_t pid);

// Kills the tree and waits until none of it is left, reaping the orphans
// that came to the driver.
void kill_tree(pid_t root, kt::Process* owner = nullptr);

// Everything the driver started, whoever its parent is now.
void kill_descendants();

// Ctrl+C, a closed terminal or a kill: every process the run started goes
// with it. The handler only wakes a thread that does the work.
extern std::atomic<bool> g_stopping;

void watch_signals();

}  // namespace kb
