/*
 * Looks up System V shared memory keys without creating anything and decides from the kernel's
 * record of a segment whether the loader may use it. One per-key check compares size and creator
 * and, when a group is set, passes the same record on to the group test. The two entry points call
 * it for the table with the protocol memories and for the counters. The reason for a refusal
 * travels back in a string, which the entry points print. A key without a segment counts as a
 * pass.
 */
#include "segment_check.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "busxchg.h"
#include "platform/sysv_shm.h"
#include "shm/table.h"

namespace xchgload {

namespace {

std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// With a group: mode 0660 and the group, created under the group, so that
// no other group has access as the creating one.
bool has_group_access(int key, const shmid_ds &ds, const SegmentGroup &group, std::string *why) {
    const unsigned mode = busxchg::perm_bits(ds.shm_perm);
    const gid_t cgid = ds.shm_perm.cgid;
    if (mode == 0660 && ds.shm_perm.gid == group.gid && cgid == group.gid) return true;
    *why = printed("shared memory key 0x%x exists with mode 0%o, group gid %u and creating group gid %u; "
                   "expected mode 0660 and group %s",
                   static_cast<unsigned>(key), mode, static_cast<unsigned>(ds.shm_perm.gid),
                   static_cast<unsigned>(cgid), group_text(group).c_str());
    return false;
}

}  // namespace

bool segment_is_ours(int key, size_t size, const SegmentGroup &group, std::string *why) {
    // Size 0 without IPC_CREAT finds a segment of whatever size and creates none, so a wrong size
    // reaches the comparison below instead of failing here.
    const int id = shmget(key, 0, 0);
    if (id < 0 && errno == ENOENT) return true;
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
        *why = printed("shared memory key 0x%x exists and cannot be inspected (%s)", static_cast<unsigned>(key),
                       std::strerror(errno));
        return false;
    }
    const uid_t me = geteuid();
    // IPC_SET can change the owner but not the creator, so the creator decides and the owner's uid
    // is only reported.
    const uid_t creator = ds.shm_perm.cuid;
    if (ds.shm_segsz == size && (creator == me || creator == 0))
        return !group.limited || has_group_access(key, ds, group, why);
    *why = printed("shared memory key 0x%x exists with %zu bytes, created by uid %u and owned by uid %u; "
                   "expected %zu bytes created by uid %u or root",
                   static_cast<unsigned>(key), static_cast<size_t>(ds.shm_segsz), static_cast<unsigned>(creator),
                   static_cast<unsigned>(ds.shm_perm.uid), size, static_cast<unsigned>(me));
    return false;
}

bool existing_segments_are_ours(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err) {
    std::string why;
    bool ours = segment_is_ours(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, group, &why);
    // Stops at the first failure, so why still describes that segment when it is printed.
    for (int i = 0; ours && i < busxchg::protocol_count(fieldbus_num); ++i)
        ours = segment_is_ours(BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE, group, &why);
    if (!ours) std::fprintf(err, "%s: %s: refusing to use it\n", prog, why.c_str());
    return ours;
}

bool counters_are_ours(const char *prog, const SegmentGroup &group, std::FILE *err) {
    std::string why;
    if (segment_is_ours(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, group, &why)) return true;
    std::fprintf(err, "%s: no delivery counters: %s: going on without them\n", prog, why.c_str());
    return false;
}

}  // namespace xchgload
