// What the input propagation code uses of the change notification: marking
// the ranges of one destination byte and sending the queued ranges.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg {

// Walks the range_list of ctl, a byte of dst, the memory of protocol
// dst_protocol, and marks or queues its ranges by their notify_mode.
// changed: the byte's value changed; now: a clock reading taken for this
// byte.
void Update_RangeList(int dst_protocol, ProtoMem *dst, OutByteCtl *ctl, bool changed, int32_t now);

// Sends every queued range to the server of dst_protocol, at most 256 ids
// per message, one connection per message.  Returns at once when nothing is
// queued.  When no connection can be made the ranges not yet sent are
// dropped (bit 3 cleared), so the queue is empty whenever this returns.
void SendRangeEvent(int dst_protocol, int32_t bit_offset, int32_t bit_size);

}  // namespace busxchg
