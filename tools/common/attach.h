// Read-only attachment of the system's segments, for the tools that look at
// a running system.  The mappings are made with SHM_RDONLY, so nothing a
// tool does through them can change shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "busxchg.h"

namespace tools {

struct Segment {
    const void *addr = nullptr;  // null when the segment could not be mapped
    int error = 0;               // errno of the failed step
};

// Looks up the segment (no creation, no permission bits requested) and maps
// it read-only.  A second call for the same segment gives the same mapping;
// one for a key whose segment was replaced maps the new one and detaches
// the old, so an address stays valid until then (or the end of the process).
Segment attach_read_only(int key, size_t size);

// Why a segment could not be mapped, for a message; for a refusal of the
// segment under key, also the group whose members have access.
std::string attach_error_text(int error, int key = -1);

// The exchange table of the running system, for a run that is about
// protocol `protocol` (-1: every one).  table is null, and the message of
// program prog is on err, when the table cannot be read or the protocol is
// not in the system.
struct LiveTable {
    const ProtoExchgTable *table = nullptr;
    int32_t fieldbus_num = 0;  // as read from the table
    int count = 0;             // protocols in the system: fieldbus_num within 0..6
};
LiveTable open_live_table(const char *prog, int protocol, std::FILE *err);

}  // namespace tools
