/*
 * Defines the process's attachment state and finds, by address alone, which attached memory a
 * range record lies in.
 */
#include "shm/segment.h"

BUSXCHG_API ProtoExchgTable *gProtoExchgTablePtr = nullptr;
BUSXCHG_API int gMyProtocolIndex = 0;

namespace busxchg {

ProtoMem *proto_mem_tbl[BUSXCHG_MAX_PROTOCOLS];

ProtoMem *seg::owner_of(const void *p) {
    // Compared as integers, because ordering pointers into different segments has no specified
    // result.
    auto addr = reinterpret_cast<uintptr_t>(p);
    for (ProtoMem *mem : proto_mem_tbl) {
        if (mem == nullptr) continue;
        auto first = reinterpret_cast<uintptr_t>(&mem->range_pool[0]);
        auto last = reinterpret_cast<uintptr_t>(&mem->range_pool[BUSXCHG_MAX_RANGES - 1]);
        if (addr >= first && addr <= last) return mem;
    }
    return nullptr;
}

}  // namespace busxchg
