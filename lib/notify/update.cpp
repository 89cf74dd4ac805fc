// The update range info list of this process: queuing the ranges that the
// batches mark, and the message of a byte whose walk met a node without a
// range.
#include <cstdlib>

#include "notify/batch.h"
#include "notify/range_info.h"
#include "notify/range_state.h"
#include "shm/messages.h"

namespace busxchg::notify {

RangeInfoList range_info;
void *(*range_info_alloc)(size_t size) = std::malloc;

// One bit per range in 32-bit words for each protocol, which needs BUSXCHG_MAX_RANGES to be a
// multiple of 32. queue_range leaves these bits alone.
uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

RangeInfoNode *new_queue_node() {
    auto *node = static_cast<RangeInfoNode *>(range_info_alloc(sizeof(RangeInfoNode)));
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

// The node is obtained before anything is changed, so a failed allocation leaves both the range's
// state and the queue untouched. A reused node still carries its old index, first and next, so all
// of them are overwritten here. Queuing 5 and then 9 makes take_queued return 9 first.
bool queue_range(MemRange *range, uint32_t k, bool first) {
    RangeInfoNode *node = range_info.free;
    if (node != nullptr) {
        range_info.free = node->next;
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
    state_set(range, BUSXCHG_STATE_QUEUED);
    node->next = range_info.queued;
    range_info.queued = node;
    return true;
}

RangeInfoNode *take_queued() {
    RangeInfoNode *node = range_info.queued;
    if (node != nullptr) range_info.queued = node->next;
    return node;
}

// The node must already be off the queue, because its next link is overwritten. Recycling it twice
// in a row would link it to itself.
void recycle(RangeInfoNode *node) {
    node->range = nullptr;
    node->next = range_info.free;
    range_info.free = node;
}

void report_node_without_range(const RangeListNode *node, const RangeListNode *next) {
    msg::range_list_error(msg::kRangeListBroken, node, nullptr, next);
}

}  // namespace busxchg::notify
