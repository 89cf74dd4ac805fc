// The system's clocks, for what must not go through the system services'
// millisecond clock: deadlines (monotonic) and the time of day of a record
// meant for people (real time).
#pragma once

#include <cstdint>

namespace busxchg::platform {

// The library's monotonic clock in nanoseconds (CLOCK_MONOTONIC), and in
// microseconds: every deadline and idle bound of the library is measured
// on it.  Weak: a test program may define its own, to move the library's
// time without waiting; waits the kernel measures (sleeping, a wake-up
// timer) are then asked for by duration, never by an absolute time.
int64_t monotonic_ns();
inline int64_t monotonic_us() { return monotonic_ns() / 1000; }

// CLOCK_MONOTONIC as the kernel reads it, whatever monotonic_ns says.
int64_t kernel_monotonic_ns();

// CLOCK_REALTIME in milliseconds since the epoch.
int64_t wall_ms();

}  // namespace busxchg::platform
