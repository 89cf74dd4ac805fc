// The process-local pool of timer slots and its free list.  The queue code
// uses these to tell a slot of this pool from any other address.
#pragma once

#include <cstdint>

#include "base/ms_time.h"
#include "busxchg.h"

namespace busxchg::timer {

// pool_link of a slot that is handed out.
inline TimerSlot *in_use_mark() { return reinterpret_cast<TimerSlot *>(uintptr_t{1}); }

// True when slot is exactly one of the pool's slots and is handed out.
// Never dereferences an address outside the pool.
bool slot_in_use(const TimerSlot *slot);

// True when slot stands on the queue (queue.cpp).
bool slot_queued(const TimerSlot *slot);

// Takes slot off the queue when it stands on it (queue.cpp).
void unlink_from_queue(TimerSlot *slot);

}  // namespace busxchg::timer
