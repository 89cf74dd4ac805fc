// How long one full budget of connection attempts lasts: the default of
// 200 attempts 50 ms apart, or a time the process chose
// (busxchg_set_connect_budget_ms, BUSXCHG_CONNECT_BUDGET_MS), measured on
// the monotonic clock from the first attempt, so neither the system
// services' clock nor signals can stretch it.
#pragma once

#include <cstdint>

namespace busxchg::notify {

// The attempts of one full budget, for the connect loop:
//   Attempts attempts;
//   for (int made = 0; attempts.another(made); ++made) { try; pause(attempts.pause_us()); }
class Attempts {
public:
    Attempts();
    // Whether attempt number made (0 first) is to be made.
    bool another(int made) const;
    // The pause after a failed attempt: 50 ms, cut to what is left of a
    // chosen budget.
    long pause_us() const;

private:
    int64_t deadline_ns_;  // 0: the default of 200 attempts
};

// Applies BUSXCHG_CONNECT_BUDGET_MS when it is set and not empty; called
// when the process attaches.
void connect_budget_from_env();

}  // namespace busxchg::notify
