// The clock mode of this process: busxchg_set_clock_mode and the
// BUSXCHG_CLOCK environment variable.
#include "exchange/clock_mode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/messages.h"

namespace busxchg {

// Holds one of the two valid modes at all times, since both writers below check before storing; a
// data operation picks its clock once at its start, so a change applies from the next call.
int clock_mode = BUSXCHG_CLOCK_PER_BYTE;

void clock_mode_from_env() {
    const char *v = std::getenv("BUSXCHG_CLOCK");
    if (v == nullptr || *v == '\0') return;
    // The match is exact and case-sensitive: "Per-Call" falls through to the message.
    if (std::strcmp(v, "per-call") == 0) {
        clock_mode = BUSXCHG_CLOCK_PER_CALL;
    } else if (std::strcmp(v, "per-byte") == 0) {
        clock_mode = BUSXCHG_CLOCK_PER_BYTE;
    } else {
        msg::clock_mode_unknown(v);
        clock_mode = BUSXCHG_CLOCK_PER_BYTE;
    }
}

}  // namespace busxchg

extern "C" BUSXCHG_API int busxchg_set_clock_mode(int mode) {
    // Checked before the store, so a rejected mode leaves the current one in force.
    if (mode != BUSXCHG_CLOCK_PER_BYTE && mode != BUSXCHG_CLOCK_PER_CALL) return busxchg::fail_with(EINVAL);
    busxchg::clock_mode = mode;
    return 0;
}
