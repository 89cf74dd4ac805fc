// One reading of a system clock in nanoseconds, header-only so that the
// library's clocks (platform/clock.cpp) and the tools' beat
// (tools/common/ticker.cpp) read the clocks the same way.
#pragma once

#include <time.h>

#include <cstdint>

namespace busxchg::platform {

inline int64_t read_clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace busxchg::platform
