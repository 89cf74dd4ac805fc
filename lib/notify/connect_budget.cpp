/*
 * Turns one process-wide budget into the control of a connect loop. The budget is read once, when
 * an Attempts is built, so a later change reaches only loops started afterwards; the attempt check
 * and the pause then both work from that fixed deadline.
 */
#include "notify/connect_budget.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "busxchg.h"
#include "notify/sock.h"
#include "shm/messages.h"

namespace busxchg::notify {

namespace {

constexpr int kDefaultAttempts = 200;

int budget_ms = 0;  // 0: the default

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Widened before multiplying: 3000 ms is 3000000000 ns, too large for a 32-bit int.
Attempts::Attempts()
    : deadline_ns_(budget_ms > 0 ? monotonic_ns() + static_cast<int64_t>(budget_ms) * 1000000 : 0) {}

bool Attempts::another(int made) const {
    if (deadline_ns_ == 0) return made < kDefaultAttempts;
    return made == 0 || monotonic_ns() < deadline_ns_;
}

long Attempts::pause_us() const {
    if (deadline_ns_ == 0) return sock::kAttemptPauseUs;
    const int64_t left_us = (deadline_ns_ - monotonic_ns()) / 1000;
    // The deadline can pass between the check in another and this call.
    if (left_us <= 0) return 0;
    // With 120 ms and attempts failing at once, the pauses are 50, 50 and about 20 ms.
    return left_us < sock::kAttemptPauseUs ? static_cast<long>(left_us) : sock::kAttemptPauseUs;
}

void connect_budget_from_env() {
    KeepErrno keep;
    const char *v = std::getenv("BUSXCHG_CONNECT_BUDGET_MS");
    if (v == nullptr || *v == '\0') return;
    char *end = nullptr;
    // strtol reports overflow only through errno, so an old value must not remain.
    errno = 0;
    const long ms = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || ms < 0 || ms > BUSXCHG_CONNECT_BUDGET_MAX_MS) {
        msg::connect_budget_unknown(v);
        // A rejected value also discards a budget set earlier, whereas an unset or empty variable
        // leaves it.
        budget_ms = 0;
        return;
    }
    budget_ms = static_cast<int>(ms);
}

}  // namespace busxchg::notify

extern "C" BUSXCHG_API int busxchg_set_connect_budget_ms(int ms) {
    if (ms < 0 || ms > BUSXCHG_CONNECT_BUDGET_MAX_MS) {
        errno = EINVAL;
        return -1;
    }
    busxchg::notify::budget_ms = ms;
    return 0;
}
