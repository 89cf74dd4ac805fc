// Process-local attachment state.  Offsets and typed pointers are turned
// into each other by the helpers of shm/links.h only; siblings use them
// instead of doing pointer arithmetic on segment bases.
#pragma once

#include <cstdint>

#include "busxchg.h"
#include "shm/layout.h"
#include "shm/links.h"

namespace busxchg {

// Attached protocol memories by protocol_index; null where not attached.
extern ProtoMem *proto_mem_tbl[BUSXCHG_MAX_PROTOCOLS];

// The memory of protocol_index, or null when the index is outside 0..5 or
// the segment is not attached.
inline ProtoMem *proto_mem(int protocol_index) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return nullptr;
    return proto_mem_tbl[protocol_index];
}

// The own protocol memory (proto_mem_tbl[gMyProtocolIndex]) or null.
inline ProtoMem *own_mem() { return proto_mem(gMyProtocolIndex); }

namespace seg {

// The attached protocol memory whose range pool holds p, or null.
ProtoMem *owner_of(const void *p);

}  // namespace seg
}  // namespace busxchg
