// Who may use a segment: its mode, owner and group, also for a user who may
// not read it, so that a tool that is refused can say which group a user
// must be in.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/segment_stat.h"

namespace tools {

// The library's record and lookup (platform/segment_stat.h), one for both.
using SegmentAccess = busxchg::platform::SegmentAccess;

// The access of the segment under key; false when there is none or it
// cannot be found out.
bool segment_access(int key, SegmentAccess *out);

// "mode 0660, owner root (uid 0), group gw (gid 1234)"; numbers alone for
// ids without a name.
std::string access_text(const SegmentAccess &access);

// The name of a group; "" for a number without a name.
std::string group_name(gid_t gid);

// "gw (gid 1234)", or "gid 1234".
std::string group_text(gid_t gid);

// For a segment that refused this process (EACCES): "; only members of
// group gw (gid 1234) have access", or "" when that cannot be found out or
// the segment is not limited to its group.
std::string refusal_hint(int key);

}  // namespace tools
