/*
 * Reads the system clocks through read_clock_ns and cuts real time down to whole milliseconds,
 * 1999999 ns giving 1.
 */
#include "platform/clock.h"

#include "base/seam.h"
#include "platform/clock_read.h"

namespace busxchg::platform {

int64_t kernel_monotonic_ns() { return read_clock_ns(CLOCK_MONOTONIC); }

BUSXCHG_SEAM int64_t monotonic_ns() { return kernel_monotonic_ns(); }

int64_t wall_ms() { return read_clock_ns(CLOCK_REALTIME) / 1000000; }

}  // namespace busxchg::platform
