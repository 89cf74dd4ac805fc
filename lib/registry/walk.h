// The two walks over the lists of a protocol memory: a range list (the
// output or input ranges, descriptors chained by their link word) and the
// list of one output byte (nodes naming the ranges that cover the byte).
// Any process can write the heads and links, so every walk is bounded by
// what a sound memory holds and every word it follows is read once
// (seg::load) and checked (seg::range_at, seg::node_at) before it is used.
// No library state: a reader of its own read-only mapping walks with a
// const base and is handed const records.
#pragma once

#include <cstdint>

#include "shm/links.h"

namespace busxchg::registry {

// A sound range list holds at most every descriptor once; the lists of all
// output bytes together hold at most every node once.
constexpr int kMaxRangeWalk = BUSXCHG_MAX_RANGES;
constexpr int kMaxNodeWalk = BUSXCHG_MAX_NODES;

// Where the walk of a range list ended.
struct ListEnd {
    // 0 at the end of the list; otherwise the link the walk stopped at: the
    // descriptor fn stopped at, a link that names no descriptor, or (bounded)
    // the link after the last descriptor walked.
    uint32_t link;
    bool bounded;  // kMaxRangeWalk descriptors were walked and the list goes on
};

// Calls fn(range, next) for the descriptors of the range list starting at
// head (a link the caller has read), in list order, with the descriptor's
// link as read once; fn returns false to stop at that descriptor.
template <seg::MemBase Mem, class Fn>
inline ListEnd for_each_range_in_list(Mem *mem, uint32_t head, Fn &&fn) {
    uint32_t link = head;
    auto *range = seg::range_at(mem, link);  // null for 0, the end of the list
    for (int left = kMaxRangeWalk;; --left) {
        if (left == 0) return {link, link != 0};
        if (range == nullptr) return {link, false};
        const uint32_t next = seg::load(&range->link);
        if (!fn(range, next)) return {link, false};
        link = next;
        range = seg::range_at(mem, link);
    }
}

// Calls fn(node, k, next) for the nodes of a byte's list from the node at
// link on, in list order: the node, the pool index of the range its range word names
// (BUSXCHG_MAX_RANGES or more when it names none) and its next link, each
// read once.  fn returns false to stop the walk of this byte.  visits is the
// caller's bound on node visits, counted down and shared by all the bytes
// of one piece of work, so a damaged memory (chains shared by many bytes,
// cycles) costs no more than a sound one can.
template <seg::MemBase Mem, class Fn>
inline void for_each_range_from(Mem *mem, uint32_t link, int &visits, Fn &&fn) {
    auto *node = seg::node_at(mem, link);
    while (node != nullptr && visits > 0) {
        --visits;
        const uint32_t next = seg::load(&node->next);
        const uint32_t k = seg::range_index_at(seg::load(&node->range));
        if (!fn(node, k, next)) return;
        node = seg::node_at(mem, next);
    }
}

// The same for the whole list of the output byte ctl.
template <seg::MemBase Mem, class Fn>
inline void for_each_range_of_byte(Mem *mem, seg::record_of<Mem, OutByteCtl> *ctl,
                                                          int &visits, Fn &&fn) {
    for_each_range_from(mem, seg::load(&ctl->range_list), visits, fn);
}

}  // namespace busxchg::registry
