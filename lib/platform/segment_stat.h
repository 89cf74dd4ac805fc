// Who may use a System V segment: its mode, owner and group, also for a
// user who may not read its status (then from the system's table of
// segments, which every user may read).  Stands on the system alone, so
// that the tools compile the same source.
#pragma once

#include <sys/types.h>

namespace busxchg::platform {

struct SegmentAccess {
    unsigned mode = 0;  // permission bits
    uid_t uid = 0;      // owner
    gid_t gid = 0;      // group
};

// The access of the segment under key; false when there is none or it
// cannot be found out.  errno is left as it was.
bool segment_access(int key, SegmentAccess *out);

}  // namespace busxchg::platform
