// What the input propagation code uses of the change notification: the
// batch of one exchange entry (notify/batch.h) and the connection to a
// destination's server that sending it needs.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg::notify {

// How long a connection is tried: the full budget of 200 attempts 50 ms
// apart, or one attempt that does not wait.
enum class Budget { full, once };

// intercom_cli_init with a choice of budget: a connected plain blocking
// socket, or -1 with errno from the failing call and the client's message.
// budget_failed (may be null) tells whether every attempt of a full budget
// failed, as opposed to no socket at all or a single attempt.
int connect_client(int protocol_index, Budget budget, bool *budget_failed);

// Whether this process has marked protocol_index unreachable (a full budget
// failed and no connection succeeded since); false outside 0..5.
bool unreachable(int protocol_index);

// Sends every queued range to the server of dst_protocol, at most 256 ids
// per message, one connection per message.  Returns at once when nothing is
// queued.  When no connection can be made the ranges not yet sent are
// dropped: bit 3 cleared, and bit 4 as well for a range queued as its first
// report, so that its next write is reported as the first.  The queue is
// empty whenever this returns.  A destination that a full budget of attempts
// could not reach is marked unreachable: later calls make one attempt that
// does not wait, until a connection to it succeeds again.
void send_queued(int dst_protocol, int32_t bit_offset, int32_t bit_size);

}  // namespace busxchg::notify
