/*
 * Holds one process-wide budget, set from the environment or by the exported setter under the same
 * range check; event_deadline reads it as each event starts, so a change leaves running deadlines
 * alone.
 */
#include "writer/connect_budget.h"

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/messages.h"
#include "busxchg.h"

namespace busxchg {

namespace {

int budget_ms = 0;  // 0: the default

bool in_range(long ms) { return ms >= 0 && ms <= BUSXCHG_CONNECT_BUDGET_MAX_MS; }

}  // namespace

int connect_budget_ms() { return budget_ms; }

void connect_budget_from_env() {
    KeepErrno keep;
    const char *v = std::getenv("BUSXCHG_CONNECT_BUDGET_MS");
    if (v == nullptr || *v == '\0') return;
    char *end = nullptr;
    errno = 0;
    const long ms = std::strtol(v, &end, 10);
    // strtol stops at the first character it cannot use: "50ms" leaves end on 'm' and is refused.
    if (errno != 0 || *end != '\0' || !in_range(ms)) {
        msg::connect_budget_unknown(v);
        budget_ms = 0;
        return;
    }
    budget_ms = static_cast<int>(ms);
}

}  // namespace busxchg

extern "C" BUSXCHG_API int busxchg_set_connect_budget_ms(int ms) {
    if (!busxchg::in_range(ms)) return busxchg::fail_with(EINVAL);
    busxchg::budget_ms = ms;
    return 0;
}
