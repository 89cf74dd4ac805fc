// The writer's side of the persistent channel: one connection kept per
// destination that advertises the persistent path.
#pragma once

#include <cstdint>

#include "writer/connect_policy.h"

namespace busxchg::notify {

// Sends the newest queued ranges (at most 256) to dst_protocol as one range
// event on the connection kept to it, counts it and handles the ranges as
// sent.  False, with nothing taken off the queue, when there is no such
// connection ready or the message did not go on it whole before the
// event's deadline: then the caller sends it the per-message way, with
// what is left of the deadline.  A connection that failed is closed; a new
// one is made on a later call.  Waits only for room in a full connection,
// and for the server to read what this writer sent the per-message way
// before (writer/behind.h).
bool send_on_persistent(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline);

}  // namespace busxchg::notify
