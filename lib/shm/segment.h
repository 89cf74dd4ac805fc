// Process-local attachment state and the only place that turns segment
// offsets into typed pointers and back.  Siblings use these helpers instead
// of doing pointer arithmetic on segment bases.
#pragma once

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
constexpr uint32_t kRangePoolEnd = kRangePoolOff + sizeof(MemRange) * BUSXCHG_MAX_RANGES;
constexpr uint32_t kNodePoolOff = offsetof(ProtoMem, node_pool);
constexpr uint32_t kNodePoolEnd = kNodePoolOff + sizeof(RangeListNode) * BUSXCHG_MAX_NODES;

inline uint32_t offset_of(const ProtoMem *base, const void *p) {
    if (p == nullptr) return 0;
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t *>(p) -
                                 reinterpret_cast<const uint8_t *>(base));
}

// A link read from shared memory is trusted only when it names an element
// of the right pool; anything else reads as null.
inline MemRange *range_at(ProtoMem *base, uint32_t off) {
    static_assert(sizeof(MemRange) == 40, "element check by exact division by 8 * 5");
    // x is a multiple of 40 below the pool's end exactly when its low 3 bits
    // are 0 and (x >> 3) times the inverse of 5 modulo 2^32 is below 4096
    // (that product is then the index).  Offsets below the pool wrap to huge
    // values and fail too.
    const uint32_t x = off - kRangePoolOff;
    if ((x & 7u) != 0 || (x >> 3) * 0xCCCCCCCDu >= BUSXCHG_MAX_RANGES) return nullptr;
    return reinterpret_cast<MemRange *>(reinterpret_cast<uint8_t *>(base->range_pool) + x);
}

inline RangeListNode *node_at(ProtoMem *base, uint32_t off) {
    // One unsigned comparison rejects offsets below and beyond the pool.
    const uint32_t x = off - kNodePoolOff;
    if (x >= kNodePoolEnd - kNodePoolOff || (x & 7u) != 0) return nullptr;
    return reinterpret_cast<RangeListNode *>(reinterpret_cast<uint8_t *>(base->node_pool) + x);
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
