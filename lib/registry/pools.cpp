// The pools of a protocol memory: their layout, and the free descriptor and
// free node lists of the own memory, where allocation takes the first
// element and freeing pushes at the front.  Any process can write the heads
// and links, so each is read once and taken only when it names an element
// of its pool.
#include <cstring>

#include "registry/registry.h"

namespace busxchg::registry {

void *user_bufs[BUSXCHG_MAX_RANGES];

void set_up_pools(ProtoMem *mem) {
    for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) {
        mem->range_pool[k].range_id = k;
        mem->range_pool[k].link = k + 1 < BUSXCHG_MAX_RANGES ? seg::range_off(k + 1) : 0;
    }
    mem->free_range_head = seg::range_off(0);
    for (int j = 0; j < BUSXCHG_MAX_NODES; ++j)
        mem->node_pool[j].next = j + 1 < BUSXCHG_MAX_NODES ? seg::node_off(j + 1) : 0;
    mem->free_link_head = seg::node_off(0);
    forget_memory(mem);
    if (mem == own_mem()) {
        std::memset(user_bufs, 0, sizeof user_bufs);
        reset_index(mem);
    }
}

MemRange *take_free_range(ProtoMem *mem, uint32_t head) {
    MemRange *range = seg::range_at(mem, head);
    if (range == nullptr) return nullptr;
    mem->free_range_head = seg::load(&range->link);
    const int32_t id = range->range_id;
    std::memset(range, 0, sizeof *range);
    range->range_id = id;
    user_bufs[range_index(mem, range)] = nullptr;
    forget_range(mem, range_index(mem, range));
    return range;
}

MemRange *take_free_range(ProtoMem *mem) { return take_free_range(mem, seg::load(&mem->free_range_head)); }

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
