// The supervision rule of one output byte, for outputMemRead and for the
// tools that show a memory.  Header only, with no library state.
#pragma once

#include <cstdint>

#include "base/ms_time.h"

namespace busxchg {

// A byte is supervised when it has a time-out and no touch state.  The
// touch state is read only for a byte with a time-out, as a plain test
// would read it, so a read loop keeps its branch for unsupervised bytes.
constexpr bool byte_supervised(int32_t timeout_ms, const uint8_t &touch_state) {
    return timeout_ms != 0 && touch_state == 0;
}

// A supervised byte has expired when its deadline, update_ms + timeout_ms,
// lies strictly before the reading now.
constexpr bool byte_expired(int32_t update_ms, int32_t timeout_ms, int32_t now) {
    return ms::before(ms::add(update_ms, timeout_ms), now);
}

}  // namespace busxchg
