// The update queue of this process: queuing the ranges that the batches
// mark.
#include "writer/update_queue.h"

#include <cstdlib>

#include "base/messages.h"
#include "base/seam.h"
#include "writer/range_state.h"

namespace busxchg::notify {

// Static storage starts both lists at null, that is empty; queue_range fills the queued list and
// recycle the free one.
UpdateQueue update_queue;

BUSXCHG_SEAM void *allocate_queue_node(size_t size) { return std::malloc(size); }

uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

QueueNode *new_queue_node() {
    auto *node = static_cast<QueueNode *>(allocate_queue_node(sizeof(QueueNode)));
    if (node == nullptr) {
        msg::error_line(msg::kRangeInfoAllocFailed);
        return nullptr;
    }
    node->range = nullptr;
    node->next = nullptr;
    node->index = 0;
    node->first = false;
    return node;
}

bool queue_range(MemRange *range, uint32_t k, bool first) {
    // Takes a recycled node first and allocates only when none is left, so repeated batches reuse
    // the same nodes.
    QueueNode *node = update_queue.free;
    if (node != nullptr) {
        update_queue.free = node->next;
    } else {
        node = new_queue_node();
        if (node == nullptr) {
            msg::error_line(msg::kRangeInfoQueueFailed);
            return false;
        }
    }
    node->range = range;
    node->index = k;
    node->first = first;
    // Set only once a node is in hand: both failures above return with the range's state word
    // untouched.
    state_set(range, BUSXCHG_STATE_QUEUED);
    node->next = update_queue.queued;
    update_queue.queued = node;
    return true;
}

QueueNode *take_queued() {
    QueueNode *node = update_queue.queued;
    if (node != nullptr) update_queue.queued = node->next;
    return node;
}

void recycle(QueueNode *node) {
    node->range = nullptr;
    node->next = update_queue.free;
    update_queue.free = node;
}

int drop_queued(int dst_protocol) {
    int ids = 0;
    for (; QueueNode *node = take_queued(); ++ids) {
        // A range queued with first false has been reported before, so it keeps its bit 4 and
        // loses bit 3 alone. This must come before recycle, which nulls node->range.
        state_clear(node->range, BUSXCHG_STATE_QUEUED | (node->first ? BUSXCHG_STATE_HIT : 0u));
        clear_queued_here(dst_protocol, node->index);
        recycle(node);
    }
    // Counts the nodes handled, one id each; 0 when the queue was empty.
    return ids;
}

}  // namespace busxchg::notify
