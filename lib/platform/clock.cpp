#include "platform/clock.h"

#include <time.h>

#include "base/seam.h"

namespace busxchg::platform {

int64_t kernel_monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

BUSXCHG_SEAM int64_t monotonic_ns() { return kernel_monotonic_ns(); }

int64_t wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace busxchg::platform
