// The process's choice of how long one full budget of connection attempts
// lasts (busxchg_set_connect_budget_ms, BUSXCHG_CONNECT_BUDGET_MS); the
// connection policy (writer/connect_policy.cpp) applies it.
#pragma once

namespace busxchg {

// The chosen budget in milliseconds, or 0 for the default of 200 attempts
// 50 ms apart.
int connect_budget_ms();

// Applies BUSXCHG_CONNECT_BUDGET_MS when it is set and not empty; called
// when the process attaches.
void connect_budget_from_env();

}  // namespace busxchg
