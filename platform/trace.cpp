// The phase timings written when KADA_TRACE=1.
#include "platform/trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kada::platform {

bool trace_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("KADA_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

void trace(std::string_view key, double milliseconds) {
    if (!trace_enabled()) return;
    // One write a line, formatted on the stack: no allocation, so a trace
    // never disturbs what it measures or the frame's allocation report.
    char line[160];
    int n = std::snprintf(line, sizeof line, "kada-trace: %.*s %.3f\n", static_cast<int>(key.size() > 64 ? 64 : key.size()),
                          key.data(), milliseconds);
    if (n <= 0) return;
    std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    ssize_t ignored = ::write(2, line, len);
    (void)ignored;
}

TraceTimer::~TraceTimer() {
    if (!trace_enabled()) return;
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start_;
    trace(key_, d.count());
}

}  // namespace kada::platform
