// Before anything is created or cleared: segments that already exist under
// the system's keys must be the system's own.  Any local user can create a
// segment under a fixed key first; the loader must neither fail halfway on
// one of the wrong size nor take over one that another user owns and can
// remove or change.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "group.h"

namespace xchgload {

// Checks the segment under key, when it exists: it must have size bytes and
// have been created by this process's effective user or by root; with a
// group, it must also have mode 0660 and that group as its group and its
// creating group.  True when it does not exist or passes; otherwise false,
// with *why describing it ("shared memory key 0x... exists with ...;
// expected ...").
bool segment_is_ours(int key, size_t size, const SegmentGroup &group, std::string *why);

// Checks the exchange table and the protocol memories of the first
// fieldbus_num protocols (at most 6) with segment_is_ours.  On the first
// that fails, prints "<prog>: <why>: refusing to use it" on err and returns
// false.
bool existing_segments_are_ours(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err);

// The same check of the delivery counters, which are optional: false, after
// one line on err saying the loader goes on without them, when a segment
// the loader did not make holds their key.
bool counters_are_ours(const char *prog, const SegmentGroup &group, std::FILE *err);

}  // namespace xchgload
