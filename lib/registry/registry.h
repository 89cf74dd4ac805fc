// Internal pieces of the range registry shared by its files: taking
// descriptors and nodes from the free lists of a protocol memory and keeping
// the range lists sorted.  Every walk over a list read from shared memory is
// bounded by the pool size, so a damaged list cannot hang the owner, and
// every head and link is read once (seg::load) and checked by seg::range_at
// or seg::node_at before it is followed.
#pragma once

#include <cstdint>

#include "shm/segment.h"

namespace busxchg::registry {

constexpr int kMaxRangeWalk = BUSXCHG_MAX_RANGES;
constexpr int kMaxNodeWalk = BUSXCHG_MAX_NODES;

// Takes the first free descriptor: all its words 0 except range_id, and no
// buffer recorded for it.  Null when the free list is empty.
MemRange *allocMemRange(ProtoMem *mem);

// The same with the head already read (and checked) by the caller: the
// descriptor taken is the one head names, whatever the shared head says by
// now.  Null when head names no descriptor.
MemRange *allocMemRange(ProtoMem *mem, uint32_t head);

// True when the free node list holds at least count nodes; changes nothing.
bool free_nodes_at_least(ProtoMem *mem, int count);

// Takes the first free node with both words cleared.  Null when none.
RangeListNode *take_node(ProtoMem *mem);

// Pushes a node or a descriptor at the front of its free list.
void release_node(ProtoMem *mem, RangeListNode *node);
void release_range(ProtoMem *mem, MemRange *range);

// Links range into the list at *head, after every element with a smaller
// start (signed), so before those with an equal one.
void insertRangeSorted(ProtoMem *mem, MemRange *range, uint32_t *head);

// Pool index of a descriptor of mem.
inline int range_index(const ProtoMem *mem, const MemRange *range) {
    return static_cast<int>(range - mem->range_pool);
}

}  // namespace busxchg::registry
