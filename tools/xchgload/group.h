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
    bool open = false;     // --no-group: segments of an earlier --group get mode 0666
    gid_t gid = 0;
    std::string name;  // empty when the number names no group
};

// "<name> (gid <n>)", or "gid <n>" for a number without a name.
std::string group_text(const SegmentGroup &group);

// Resolves a group name or number (a name is looked up first).  False,
// after a message on err, for anything else.
bool resolve_group(const char *prog, const char *text, SegmentGroup *group, std::FILE *err);

// True when the segments can be created under the group: it is this
// process's effective group, or the process may take it on.  Otherwise
// false, after a message on err that says how to run the loader.
bool can_create_under(const char *prog, const SegmentGroup &group, std::FILE *err);

// Creates those of the table, the protocol memories of the first
// fieldbus_num protocols (at most 6) and, when *counters, the delivery
// counters that do not exist yet, exclusively, before set-up finds them:
// with the group, mode 0660 and the group; without, mode 0666.  A segment
// that exists by now must pass the check of existing_segments_are_ours:
// another user may have made it since.  False after a message on err for
// the table or a memory; for the counters, one line on err and *counters
// false.
bool create_segments(const char *prog, int fieldbus_num, const SegmentGroup &group, bool *counters, std::FILE *err);

// After set-up: gives the table and the protocol memories of the table's
// fieldbus_num protocols mode 0660 and the group, for a memory that set-up
// created itself because the device's protocol count changed in between.
// The counters only when counters.  Nothing without a group.  False after
// a message on err.
bool limit_to_group(const char *prog, int fieldbus_num, const SegmentGroup &group, bool counters, std::FILE *err);

// --no-group: gives the table, the protocol memories and (when counters)
// the delivery counters mode 0666 again, for an exchange an earlier load
// limited to a group.  False after a message on err.
bool open_to_everyone(const char *prog, int fieldbus_num, bool counters, std::FILE *err);

// Without --group or --no-group: one line on err when the table keeps
// another mode than 0666 from an earlier load, naming the mode and group.
void note_kept_access(const char *prog, std::FILE *err);

}  // namespace xchgload
