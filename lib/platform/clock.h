// The system's clocks, for what must not go through the system services'
// millisecond clock: deadlines (monotonic) and the time of day of a record
// meant for people (real time).
#pragma once

#include <cstdint>

namespace busxchg::platform {

// CLOCK_MONOTONIC in nanoseconds, and in microseconds.
int64_t monotonic_ns();
inline int64_t monotonic_us() { return monotonic_ns() / 1000; }

// CLOCK_REALTIME in milliseconds since the epoch.
int64_t wall_ms();

}  // namespace busxchg::platform
