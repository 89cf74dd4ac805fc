// The rule that says which exchange entries an input request reaches, and
// which part of the request each one takes.  Stateless over a table that
// may only be readable, so the input operations and the tools apply the
// same rule.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg {

// An entry that a request reaches.
struct EntryMatch {
    int index;              // in the table
    ProtoExchgEntry entry;  // as read for this match
    int64_t skip;           // request byte 0 lies this far into the entry's source range
    int64_t count;          // request bytes the entry takes: at most size, at most what its range holds
};

// Finds the first entry from index from on that a request of size bytes at
// offset of protocol src reaches: one of the max_entry entries in force (at
// most the table's 1024), with source protocol src, a dst_protocol below
// fieldbus_num, and offset inside its source range, compared in 64 bits.
// max_entry and fieldbus_num are read once per call, as another process may
// rewrite them.  False when there is none.
inline bool next_matching_entry(const ProtoExchgTable &table, int src, int64_t offset, int64_t size, int from,
                                EntryMatch &match) {
    const int32_t in_force = table.max_entry;
    const int limit = in_force < BUSXCHG_MAX_ENTRIES ? in_force : BUSXCHG_MAX_ENTRIES;
    const int32_t fieldbus_num = table.fieldbus_num;
    for (int i = from < 0 ? 0 : from; i < limit; ++i) {
        const ProtoExchgEntry e = table.entries[i];
        if (e.src_protocol != src || e.dst_protocol >= fieldbus_num) continue;
        const int64_t skip = offset - e.src_offset;
        if (skip < 0 || skip >= e.length) continue;
        match.index = i;
        match.entry = e;
        match.skip = skip;
        match.count = size < e.length - skip ? size : e.length - skip;
        return true;
    }
    return false;
}

}  // namespace busxchg
