// The protocol count of the exchange table: fieldbus_num as a bound on
// protocol indexes, never more than the six that there can be.  Header
// only, with no library state: the tools read it from their own read-only
// mapping.
#pragma once

#include <algorithm>
#include <cstdint>

#include "busxchg.h"
#include "shm/links.h"

namespace busxchg {

// fieldbus_num clamped to 0..6.
constexpr int protocol_count(int32_t fieldbus_num) {
    return std::clamp<int32_t>(fieldbus_num, 0, BUSXCHG_MAX_PROTOCOLS);
}

// The same for the table, its fieldbus_num read once: the loader may
// change it at any time.
inline int protocol_count(const ProtoExchgTable &table) { return protocol_count(seg::load(&table.fieldbus_num)); }

// The entries in force: max_entry, read once, clamped to 0..1024.
inline int entry_count(const ProtoExchgTable &table) {
    return std::clamp<int32_t>(seg::load(&table.max_entry), 0, BUSXCHG_MAX_ENTRIES);
}

}  // namespace busxchg
