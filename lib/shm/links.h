// Links inside a protocol memory: the only place that turns segment offsets
// into typed pointers and back.  Pure functions of a segment base, with no
// library state, so that a program reading a mapping of its own (read-only:
// pass a const base and get const records) uses the same checks as the
// library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "busxchg.h"

namespace busxchg::seg {

constexpr uint32_t kRangePoolOff = offsetof(ProtoMem, range_pool);
constexpr uint32_t kNodePoolOff = offsetof(ProtoMem, node_pool);

// A protocol memory base, const or not.
template <class Mem>
concept MemBase = std::is_same_v<std::remove_const_t<Mem>, ProtoMem>;

// T with the const-ness of the base it was reached from.
template <class Mem, class T>
using record_of = std::conditional_t<std::is_const_v<Mem>, const T, T>;

inline uint32_t offset_of(const ProtoMem *base, const void *p) {
    if (p == nullptr) return 0;
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(p) -
                                 reinterpret_cast<const uint8_t *>(base));
}

// One read of a shared word that another process may change at any time:
// the compiler neither repeats nor merges it, so what is checked is what is
// used.
template <class T>
inline T load(const T *word) {
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

// A link read from shared memory is trusted only when it names an element
// of the right pool; anything else reads as null.  Both checks
// rotate the distance from the pool's start right by 3: a distance that is
// not a multiple of 8 then has a top bit set and is far beyond any pool,
// and one below the pool's start wraps to a huge value, so one unsigned
// comparison refuses all of them.

// Index of the range pool element at off; 4096 or more when off names none.
inline uint32_t range_index_at(uint32_t off) {
    static_assert(sizeof(MemRange) == 40, "element check by exact division by 8 * 5");
    // A multiple of 5 times the inverse of 5 modulo 2^32 is its fifth; every
    // other value times that inverse lands at or beyond 2^32 / 5.
    return std::rotr(off - kRangePoolOff, 3) * 0xCCCCCCCDu;
}

// Index of the node pool element at off; 8192 or more when off names none.
inline uint32_t node_index_at(uint32_t off) {
    static_assert(sizeof(RangeListNode) == 8, "element check by rotation by 3");
    return std::rotr(off - kNodePoolOff, 3);
}

template <MemBase Mem>
inline record_of<Mem, MemRange> *range_at(Mem *base, uint32_t off) {
    const uint32_t k = range_index_at(off);
    return k < BUSXCHG_MAX_RANGES ? &base->range_pool[k] : nullptr;
}

template <MemBase Mem>
inline record_of<Mem, RangeListNode> *node_at(Mem *base, uint32_t off) {
    const uint32_t j = node_index_at(off);
    return j < BUSXCHG_MAX_NODES ? &base->node_pool[j] : nullptr;
}

inline uint32_t range_off(int k) {
    return kRangePoolOff + static_cast<uint32_t>(k) * static_cast<uint32_t>(sizeof(MemRange));
}
inline uint32_t node_off(int j) {
    return kNodePoolOff + static_cast<uint32_t>(j) * static_cast<uint32_t>(sizeof(RangeListNode));
}

}  // namespace busxchg::seg
