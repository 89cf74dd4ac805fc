// The free descriptor and free node lists of the own protocol memory:
// allocation takes the first element and freeing pushes at the front.  Any
// process can write the heads and links, so each is read once and taken only
// when it names an element of its pool.
#include <cstring>

#include "registry/registry.h"

namespace busxchg::registry {

MemRange *allocMemRange(ProtoMem *mem, uint32_t head) {
    MemRange *range = seg::range_at(mem, head);
    if (range == nullptr) return nullptr;
    mem->free_range_head = seg::load(&range->link);
    const int32_t id = range->range_id;
    std::memset(range, 0, sizeof *range);
    range->range_id = id;
    range_user_buf[range_index(mem, range)] = nullptr;
    return range;
}

MemRange *allocMemRange(ProtoMem *mem) { return allocMemRange(mem, seg::load(&mem->free_range_head)); }

bool free_nodes_at_least(ProtoMem *mem, int count) {
    if (count > kMaxNodeWalk) return false;
    RangeListNode *node = seg::node_at(mem, seg::load(&mem->free_link_head));
    for (int seen = 0; seen < count; ++seen) {
        if (node == nullptr) return false;
        node = seg::node_at(mem, seg::load(&node->next));
    }
    return true;
}

RangeListNode *take_node(ProtoMem *mem) {
    RangeListNode *node = seg::node_at(mem, seg::load(&mem->free_link_head));
    if (node == nullptr) return nullptr;
    mem->free_link_head = seg::load(&node->next);
    node->range = 0;
    node->next = 0;
    return node;
}

void release_node(ProtoMem *mem, RangeListNode *node) {
    node->next = seg::load(&mem->free_link_head);
    mem->free_link_head = seg::offset_of(mem, node);
}

void release_range(ProtoMem *mem, MemRange *range) {
    range->link = seg::load(&mem->free_range_head);
    mem->free_range_head = seg::offset_of(mem, range);
}

}  // namespace busxchg::registry
