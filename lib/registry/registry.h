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

// Links range into the list at *head of the own memory, after every element
// with a smaller start (signed), so before those with an equal one.  The
// walk starts at the last element this process linked with a smaller start
// when that still stands where it was linked, so insertion in any order
// walks no list.
void insert_sorted(ProtoMem *mem, MemRange *range, uint32_t *head);

// ---- this process's index of the own memory's range lists ----------------
// Where each descriptor was linked and under which key each output range
// was registered, for one memory: each call given another memory drops the
// index first.  Entries are hints: each is checked against the shared
// records before use.

// Forgets everything; the index now describes mem (null: none).
void reset_index(const ProtoMem *mem);
// Forgets everything when the index describes mem: it was set up.
void forget_memory(const ProtoMem *mem);
// Forgets the output ranges of mem: its output range list was found empty,
// so none of them is in force.
void reset_keys(const ProtoMem *mem);
// Forgets descriptor k of mem, which is handed out again.
void forget_range(const ProtoMem *mem, int k);
// Records that output range k, just inserted, has key.
void index_key(int k, int32_t key);
// Forgets the keys of every output range registered with key.
void drop_keys(int32_t key);
// The first, in list order, of the output ranges this process registered
// with key, when it still stands in the output range list with that key
// where it was linked: true, with *before the range before it (null: at the
// head) and *count the number registered with key.  False when there is
// none or the check fails.
bool first_indexed_range(ProtoMem *mem, int32_t key, MemRange **before, int *count);
// Unlinks output range range, which the word *link names, from the output
// range list, and forgets it.
void unlink_output_range(ProtoMem *mem, uint32_t *link, MemRange *range);
// Records that output range range stands after prev (null: at the head).
void index_kept(ProtoMem *mem, const MemRange *range, const MemRange *prev);

// Pool index of a descriptor of mem.
inline int range_index(const ProtoMem *mem, const MemRange *range) {
    return static_cast<int>(range - mem->range_pool);
}

}  // namespace busxchg::registry
