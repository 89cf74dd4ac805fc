// Before anything is created or cleared: segments that already exist under
// the system's keys must be the system's own.  Any local user can create a
// segment under a fixed key first; the loader must neither fail halfway on
// one of the wrong size nor take over one that another user owns and can
// remove or change.
#pragma once

#include <cstdio>

#include "group.h"

namespace xchgload {

// Checks the exchange table and the protocol memories of the first
// fieldbus_num protocols (at most 6) and the delivery-health segment that
// already exist: each must have the
// size of its record and have been created by this process's effective user
// or by root; with a group, it must also have mode 0660 and that group, and
// have been created under that group or this process's effective one.  On
// the first that fails, prints a message naming its key, size and owner (or
// mode and group) on err and returns false.  A segment that does not exist
// is fine: the loader creates it.
bool existing_segments_are_ours(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err);

}  // namespace xchgload
