// Whether the loader has limited the exchange to one group: the table
// segment then has mode 0660 and that group.  One rule for the library
// (which gives its socket files the same access) and the tools.
#pragma once

#include <sys/types.h>

#include "busxchg.h"
#include "platform/segment_stat.h"

namespace busxchg {

inline constexpr unsigned kGroupMode = 0660;

// The group of an exchange limited to one: true with its gid when the
// segment's mode is 0660.
inline bool group_limited(const platform::SegmentAccess &access, gid_t *gid) {
    if (access.mode != kGroupMode) return false;
    *gid = access.gid;
    return true;
}

// The table's group when the exchange is limited to one; false when it is
// not, there is no table, or its access cannot be found out.  errno is left
// as it was.
inline bool table_group(gid_t *gid) {
    platform::SegmentAccess access;
    return platform::segment_access(BUSXCHG_TABLE_KEY, &access) && group_limited(access, gid);
}

}  // namespace busxchg
