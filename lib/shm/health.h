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

// Adds n to a shared counter: 64 bits wide, or its low 32 bits in a narrow
// segment (a target without 64-bit atomics).
void add(uint64_t *counter, uint64_t n);

// Stores the wall-clock time of a failure: milliseconds, or whole seconds
// in the low 32 bits in a narrow segment.
void store_failure_time(int64_t *slot);

}  // namespace busxchg::health
