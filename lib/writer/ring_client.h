// The writer's side of the shared-memory channel: records published in the
// ring of a destination that serves one, and its eventfd written only while
// the receiver says it sleeps.
#pragma once

#include <cstdint>

#include "writer/connect_policy.h"

namespace busxchg::notify {

// Publishes the newest queued ranges (at most wire::kRingIds) to
// dst_protocol's ring as one record, counts it and handles the ranges as
// sent.  False, with nothing taken off the queue, when the destination
// serves no ring, the writer has no wake-up descriptor of its ring yet (it
// asks for one over the persistent path without waiting), or the ring
// stayed full until the deadline: then the caller sends the per-message
// way, and this writer keeps doing so until the receiver has taken what
// was in the ring before, so that nothing it sends overtakes it.
bool send_on_ring(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline);

}  // namespace busxchg::notify
