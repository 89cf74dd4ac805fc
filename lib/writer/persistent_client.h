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
// one is made on a later call.  Waits only for room in a full connection.
bool send_on_persistent(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline);

// Takes fd, a connection of the per-message road on which an event to
// dst_protocol has just gone out whole, when dst_protocol serves the
// persistent path: its sending side is shut and it is kept (the one kept
// before is closed) until the server has closed it.  Events go on a
// confirmed persistent connection only after that, so that none overtakes
// one still waiting in the per-message path.  False: fd was not taken.
bool keep_behind_persistent(int dst_protocol, int fd);

}  // namespace busxchg::notify
