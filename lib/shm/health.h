// The delivery-counters segment: attached when it exists and the loader set
// it up; the writer's side (writer/delivery_count.h) and the owner's side
// (owner/receive_count.h) count into it.
#pragma once

#include "shm/health_layout.h"

namespace busxchg::health {

// Attaches the counters segment when it exists and xchgload has set it up;
// otherwise nothing shared is counted.  Called when the process attaches.
// Leaves errno alone.
void attach();

// The attached segment, or null.
HealthSegment *segment();

// Adds n to a shared counter.
inline void add(uint64_t *counter, uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }

}  // namespace busxchg::health
