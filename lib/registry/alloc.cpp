// The free descriptor and free node lists of the own protocol memory:
// allocation takes the first element, freeing pushes at the front.
#include <cstring>

#include "registry/registry.h"

namespace busxchg::registry {

MemRange *allocMemRange(ProtoMem *mem) {
    MemRange *range = seg::range_at(mem, mem->free_range_head);
    if (range == nullptr) return nullptr;
    mem->free_range_head = range->link;
    int32_t id = range->range_id;
    std::memset(range, 0, sizeof *range);
    range->range_id = id;
    range_user_buf[range_index(mem, range)] = nullptr;
    return range;
}

bool free_nodes_at_least(ProtoMem *mem, int count) {
    if (count > kMaxNodeWalk) return false;
    RangeListNode *node = seg::node_at(mem, mem->free_link_head);
    for (int seen = 0; seen < count; ++seen) {
        if (node == nullptr) return false;
        node = seg::node_at(mem, node->next);
    }
    return true;
}

RangeListNode *take_node(ProtoMem *mem) {
    RangeListNode *node = seg::node_at(mem, mem->free_link_head);
    if (node == nullptr) return nullptr;
    mem->free_link_head = node->next;
    node->range = 0;
    node->next = 0;
    return node;
}

void release_node(ProtoMem *mem, RangeListNode *node) {
    node->next = mem->free_link_head;
    mem->free_link_head = seg::offset_of(mem, node);
}

void release_range(ProtoMem *mem, MemRange *range) {
    range->link = mem->free_range_head;
    mem->free_range_head = seg::offset_of(mem, range);
}

}  // namespace busxchg::registry
