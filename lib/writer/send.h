// What the input propagation code uses of the change notification besides
// the batch of one exchange entry (writer/batch.h): the sending of what a
// batch queued.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg::notify {

// Sends every queued range to the server of dst_protocol, at most 256 ids
// per message, one connection per message.  Returns at once when nothing is
// queued.  When no connection can be made the ranges not yet sent are
// dropped: bit 3 cleared, and bit 4 as well for a range queued as its first
// report, so that its next write is reported as the first.  The queue is
// empty whenever this returns.  The connections follow the connection policy
// (writer/connect_policy.h).
void send_queued(int dst_protocol, int32_t bit_offset, int32_t bit_size);

}  // namespace busxchg::notify
