// Internal pieces of the range registry shared by its files and used by
// the segment set-up: laying out the descriptor and node pools of a
// protocol memory, taking descriptors and nodes from their free lists,
// keeping the range lists sorted, and the buffers this process registered.
// The walks and their bounds are those of registry/walk.h.
#pragma once

#include <cstdint>

#include "registry/walk.h"
#include "shm/segment.h"

namespace busxchg::registry {

// Buffers given to register_mem_out by this process, by range id; the
// shared user_buf word only holds their low 32 bits.  Cleared together with
// the own protocol memory.
extern void *user_bufs[BUSXCHG_MAX_RANGES];

// Lays out the pools of a cleared protocol memory: every descriptor and
// every node free, in pool order, each descriptor's range_id its index.
// For the own memory the recorded buffers are forgotten too.
void set_up_pools(ProtoMem *mem);

// Takes the first free descriptor: all its words 0 except range_id, and no
// buffer recorded for it.  Null when the free list is empty.
MemRange *take_free_range(ProtoMem *mem);

// The same with the head already read (and checked) by the caller: the
// descriptor taken is the one head names, whatever the shared head says by
// now.  Null when head names no descriptor.
MemRange *take_free_range(ProtoMem *mem, uint32_t head);

// True when the free node list holds at least count nodes; changes nothing.
bool free_nodes_at_least(ProtoMem *mem, int count);

// Takes the first free node with both words cleared.  Null when none.
RangeListNode *take_node(ProtoMem *mem);

// Pushes a node or a descriptor at the front of its free list.
void release_node(ProtoMem *mem, RangeListNode *node);
void release_range(ProtoMem *mem, MemRange *range);

// Links range into the list at *head, after every element with a smaller
// start (signed), so before those with an equal one.
void insert_sorted(ProtoMem *mem, MemRange *range, uint32_t *head);

// Pool index of a descriptor of mem.
inline int range_index(const ProtoMem *mem, const MemRange *range) {
    return static_cast<int>(range - mem->range_pool);
}

}  // namespace busxchg::registry
