// Process-local attachment state and the only place that turns segment
// offsets into typed pointers and back.  Siblings use these helpers instead
// of doing pointer arithmetic on segment bases.
#pragma once

#include <bit>
#include <cstdint>

#include "busxchg.h"
#include "shm/layout.h"

namespace busxchg {

// Attached protocol memories by protocol_index; null where not attached.
extern ProtoMem *proto_mem_tbl[BUSXCHG_MAX_PROTOCOLS];

// Buffers given to register_mem_out by this process, by range id; the
// shared user_buf word only holds their low 32 bits.  Cleared together with
// the own protocol memory.
extern void *range_user_buf[BUSXCHG_MAX_RANGES];

// The memory of protocol_index, or null when the index is outside 0..5 or
// the segment is not attached.
inline ProtoMem *proto_mem(int protocol_index) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return nullptr;
    return proto_mem_tbl[protocol_index];
}

// The own protocol memory (proto_mem_tbl[gMyProtocolIndex]) or null.
inline ProtoMem *own_mem() { return proto_mem(gMyProtocolIndex); }

namespace seg {

constexpr uint32_t kRangePoolOff = offsetof(ProtoMem, range_pool);
constexpr uint32_t kNodePoolOff = offsetof(ProtoMem, node_pool);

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

inline MemRange *range_at(ProtoMem *base, uint32_t off) {
    const uint32_t k = range_index_at(off);
    return k < BUSXCHG_MAX_RANGES ? &base->range_pool[k] : nullptr;
}

inline RangeListNode *node_at(ProtoMem *base, uint32_t off) {
    static_assert(sizeof(RangeListNode) == 8, "element check by rotation by 3");
    const uint32_t j = std::rotr(off - kNodePoolOff, 3);
    return j < BUSXCHG_MAX_NODES ? &base->node_pool[j] : nullptr;
}

inline uint32_t range_off(int k) {
    return kRangePoolOff + static_cast<uint32_t>(k) * static_cast<uint32_t>(sizeof(MemRange));
}
inline uint32_t node_off(int j) {
    return kNodePoolOff + static_cast<uint32_t>(j) * static_cast<uint32_t>(sizeof(RangeListNode));
}

// The attached protocol memory whose range pool holds p, or null.
ProtoMem *owner_of(const void *p);

}  // namespace seg
}  // namespace busxchg
