// How often the data operations read the clock: per byte, as by default, or
// once per call.  Process-local; the data operations read it once per call.
#pragma once

#include "busxchg.h"

namespace busxchg {

// BUSXCHG_CLOCK_PER_BYTE or BUSXCHG_CLOCK_PER_CALL.
extern int clock_mode;

inline bool clock_per_call() { return clock_mode == BUSXCHG_CLOCK_PER_CALL; }

// Applies BUSXCHG_CLOCK from the environment when it is set (and not
// empty): "per-call" or "per-byte"; any other value gets one message on
// standard error and the per-byte mode.  Called when the process attaches.
void clock_mode_from_env();

}  // namespace busxchg
