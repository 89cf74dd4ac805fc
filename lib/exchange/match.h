// Matching of an input request against the exchange table, shared by the
// input write and touch operations.
#pragma once

#include <cstdint>

#include "shm/segment.h"

namespace busxchg {

// One applying entry, clipped to what may be written: destination bytes
// first..last-1 of D's output memory take request bytes from first - m on.
struct EntryTarget {
    ProtoMem *dst;       // null when the destination is not attached or invalid
    int dst_protocol;
    int64_t m;           // destination byte of request byte 0
    int64_t first, last; // destination bytes within the output memory
};

// Calls fn(const EntryTarget &) for every entry of this protocol whose source
// range holds offset and whose dst_protocol is below the table's
// fieldbus_num, in index order.
template <class Fn>
void for_each_applying_entry(int offset, int size, Fn &&fn) {
    const int me = gMyProtocolIndex;
    const int64_t off = offset;
    for (int i = 0;; ++i) {
        // The table address and max_entry are read again after every
        // applying entry; between two of them the scan makes no call, so it
        // runs in registers.
        const ProtoExchgTable *table = gProtoExchgTablePtr;
        if (table == nullptr) return;
        const int limit = table->max_entry < BUSXCHG_MAX_ENTRIES ? table->max_entry : BUSXCHG_MAX_ENTRIES;
        const int32_t fieldbus_num = table->fieldbus_num;
        const ProtoExchgEntry *e = table->entries + i;
        for (; i < limit; ++i, ++e) {
            if (e->src_protocol != me || e->dst_protocol >= fieldbus_num) continue;
            const int64_t d = off - e->src_offset;
            if (d >= 0 && d < e->length) break;
        }
        if (i >= limit) return;
        const int64_t d = off - e->src_offset;

        EntryTarget t;
        t.dst = proto_mem(e->dst_protocol);
        t.dst_protocol = e->dst_protocol;
        t.m = static_cast<int64_t>(e->dst_offset) + d;
        const int64_t c = size < e->length - d ? size : e->length - d;
        // Only bytes inside the 4096-byte output memory are ever touched.
        t.first = t.m < 0 ? 0 : t.m;
        t.last = t.m + c > BUSXCHG_OUT_MEM_SIZE ? BUSXCHG_OUT_MEM_SIZE : t.m + c;
        fn(t);
    }
}

}  // namespace busxchg
