// xchgload --group: the segments are limited to one group.  Every segment
// the loader creates gets mode 0660 and the group (also as its creating
// group when the loader may take the group on for the creation), so only
// the group's members can attach; the library's servers make their socket
// files follow the table.  Without the option the segments get mode 0666.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace xchgload {

// The access the loader gives the segments.
struct SegmentGroup {
    bool limited = false;  // false: mode 0666, as set-up creates them
    gid_t gid = 0;
    std::string name;  // empty when the number names no group
};

// "<name> (gid <n>)", or "gid <n>" for a number without a name.
std::string group_text(const SegmentGroup &group);

// Resolves a group name or number (a name is looked up first).  False,
// after a message on err, for anything else.
bool resolve_group(const char *prog, const char *text, SegmentGroup *group, std::FILE *err);

// Creates those of the table and the protocol memories of the first
// fieldbus_num protocols (at most 6) that do not exist yet, with mode 0660
// and the group, before set-up finds them.  Nothing without a group.
// False after a message on err.
bool create_for_group(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err);

// After set-up: gives the table and the protocol memories of the table's
// fieldbus_num protocols mode 0660 and the group, for a memory that set-up
// created itself because the device's protocol count changed in between.
// Nothing without a group.  False after a message on err.
bool limit_to_group(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err);

}  // namespace xchgload
