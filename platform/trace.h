// Timings of the program's own phases, for the benchmark: with KADA_TRACE=1
// in the environment each finished phase writes one line
// "kada-trace: KEY MILLISECONDS" to standard error. Otherwise nothing is
// written and a timer costs one clock read.
#pragma once

#include <chrono>
#include <string_view>

namespace kada::platform {

bool trace_enabled();
void trace(std::string_view key, double milliseconds);

// Traces the time from its construction to its destruction under the key.
class TraceTimer {
public:
    explicit TraceTimer(std::string_view key) : key_(key), start_(std::chrono::steady_clock::now()) {}
    ~TraceTimer();
    TraceTimer(const TraceTimer&) = delete;
    TraceTimer& operator=(const TraceTimer&) = delete;

private:
    std::string_view key_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kada::platform
