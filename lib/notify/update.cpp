// The update range info list of this process: queuing the ranges that the
// batches mark, and the message of a byte whose walk met a node without a
// range.
#include <cstdio>
#include <cstdlib>

#include "notify/batch.h"
#include "notify/range_info.h"
#include "notify/range_state.h"

namespace busxchg::notify {

RangeInfoList range_info;
void *(*range_info_alloc)(size_t size) = std::malloc;

uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

RangeInfoNode *new_queue_node() {
    auto *node = static_cast<RangeInfoNode *>(range_info_alloc(sizeof(RangeInfoNode)));
    if (node == nullptr) {
        std::printf("error: %s, %d. malloc fail.\r\n", "CreateRangeInfoList", 1272);
        return nullptr;
    }
    node->range = nullptr;
    node->next = nullptr;
    node->index = 0;
    node->first = false;
    return node;
}

bool queue_range(MemRange *range, uint32_t k, bool first) {
    RangeInfoNode *node = range_info.free;
    if (node != nullptr) {
        range_info.free = node->next;
    } else {
        node = new_queue_node();
        if (node == nullptr) {
            std::printf("error: %s, %d\r\n", "AddToUpdataRangeInfoList", 1384);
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

void recycle(RangeInfoNode *node) {
    node->range = nullptr;
    node->next = range_info.free;
    range_info.free = node;
}

void report_node_without_range(const RangeListNode *node, const RangeListNode *next) {
    std::printf("%s(%d) ERROR range_list=%p range=%p next=%p\n", "Update_RangeList", 1407,
                static_cast<const void *>(node), static_cast<void *>(nullptr),
                static_cast<const void *>(next));
}

}  // namespace busxchg::notify
