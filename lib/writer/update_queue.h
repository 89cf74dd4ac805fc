// The process-local update queue: ranges queued for the next range event,
// newest first, and the free node list the sent nodes go back to.  Nodes
// are allocated only when the free list is empty and never released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "busxchg.h"
#include "writer/range_state.h"

namespace busxchg::notify {

struct QueueNode {
    MemRange *range;
    QueueNode *next;
    uint32_t index;  // of range in its pool
    bool first;      // queued as the range's first report since registration
};

struct UpdateQueue {
    QueueNode *queued;  // newest first
    QueueNode *free;
};

// Whether this process has range k of protocol memory `protocol` queued, a
// bit per range and destination.  Queuing of modes 1 and 2 is decided here
// and not by the shared bit 3: that bit is also set by other writers, and
// stays set when a writer dies with its queue, which would silence the
// range for good.  A range whose bit 3 is set without a mark here is one
// another writer queued, maybe one that died before sending: it is
// reported in every mode.  The queue holds the ranges of one destination at a time:
// a Batch sets the marks of its destination and sends them under the same
// protocol index, which clears them.
extern uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

// Checks its arguments: it is called with what a queue node holds.
inline void clear_queued_here(int protocol, uint32_t k) {
    if (protocol >= 0 && protocol < BUSXCHG_MAX_PROTOCOLS && k < BUSXCHG_MAX_RANGES)
        queued_bits[protocol][k / 32] &= ~(1u << (k % 32));
}

extern UpdateQueue update_queue;

// Heap allocation of one node: malloc, unless a test program defines its
// own (the library's is weak) to make it fail.
void *allocate_queue_node(size_t size);

// A new node with every field cleared, or null with a message when no memory.
QueueNode *new_queue_node();

// Queues range, element k of its pool (sets its bit 3); first says that this
// is the range's first report.  Without memory for a node the range is not
// queued, its state stays as it was, and the result is false.
bool queue_range(MemRange *range, uint32_t k, bool first);

// Takes the newest queued node off the list; null when empty.
QueueNode *take_queued();

// Puts a node on the free node list, its range cleared.
void recycle(QueueNode *node);

// Drops every queued range, sent to dst_protocol or not: bit 3 cleared,
// and for a range queued as its first report bit 4 as well, giving it back
// its "not yet hit" state, so that its next write reports it again (in the
// modes that report nothing after the first write it would otherwise never
// be reported at all).  The number of ranges dropped.
int drop_queued(int dst_protocol);

// The bits a range event clears once its range is in a message: 0, 1, 3.
inline constexpr uint32_t kSentBits = BUSXCHG_STATE_WRITTEN | BUSXCHG_STATE_CHANGED | BUSXCHG_STATE_QUEUED;

// A node whose range went into a message to dst_protocol, on either road:
// the range's bits 0, 1 and 3 cleared, the node back on the free list.
inline void sent(int dst_protocol, QueueNode *node) {
    state_clear(node->range, kSentBits);
    clear_queued_here(dst_protocol, node->index);
    recycle(node);
}

}  // namespace busxchg::notify
