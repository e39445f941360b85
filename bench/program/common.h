// What every part of the program benchmark shares: its clock and its notes
// on standard error.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace kb {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

inline void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace kb
