// The process-local pool of timer slots and its free list.  The queue code
// uses these to tell a slot of this pool from any other address.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg::timer {

// pool_link of a slot that is handed out.
inline TimerSlot *in_use_mark() { return reinterpret_cast<TimerSlot *>(uintptr_t{1}); }

// True when slot is exactly one of the pool's slots and is handed out.
// Never dereferences an address outside the pool.
bool slot_in_use(const TimerSlot *slot);

// Later minus earlier as a signed 32-bit difference of clock readings,
// without signed overflow.
inline int32_t time_diff(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

inline int32_t time_add(int32_t t, int32_t ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(ms));
}

}  // namespace busxchg::timer
