// What the input propagation code uses of the change notification: marking
// the ranges of one destination byte and sending the queued ranges.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg {

// What the marking of one exchange entry may still do: node visits and
// queued ranges.  A sound memory never needs more than its 8192 nodes of
// either for one entry (each node lies in one byte's list and is visited
// once per written byte); a memory whose lists another process has damaged
// (chains shared by many bytes, cycles) is cut off there, so one write costs
// at most what a sound one can and the queue never grows past 8192 nodes.
// Start each entry with a fresh one.
struct MarkBudget {
    int visits = BUSXCHG_MAX_NODES;
    int queued = BUSXCHG_MAX_NODES;
};

// Walks the range_list of ctl, a byte of dst, the memory of protocol
// dst_protocol, and marks or queues its ranges by their notify_mode.
// changed: the byte's value changed; now: a clock reading taken for this
// byte.  Once budget is spent it marks nothing more for this entry: the
// bytes are still written, the ranges past the bound are not reported.
void Update_RangeList(int dst_protocol, ProtoMem *dst, OutByteCtl *ctl, bool changed, int32_t now,
                      MarkBudget &budget);

namespace notify {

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

}  // namespace notify

// Sends every queued range to the server of dst_protocol, at most 256 ids
// per message, one connection per message.  Returns at once when nothing is
// queued.  When no connection can be made the ranges not yet sent are
// dropped (bit 3 cleared), so the queue is empty whenever this returns.
// A destination that a full budget of attempts could not reach is marked
// unreachable: later calls make one attempt that does not wait, until a
// connection to it succeeds again.
void SendRangeEvent(int dst_protocol, int32_t bit_offset, int32_t bit_size);

}  // namespace busxchg
