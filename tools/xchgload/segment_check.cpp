#include "segment_check.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "busxchg.h"
#include "platform/sysv_shm.h"
#include "shm/table.h"

namespace xchgload {

namespace {

// With a group: mode 0660 and the group, created under the group or under
// the group the loader itself would have created it with.
bool has_group_access(const char *prog, int key, const shmid_ds &ds, const SegmentGroup &group, std::FILE *err) {
    const unsigned mode = busxchg::perm_bits(ds.shm_perm);
    const gid_t cgid = ds.shm_perm.cgid;
    if (mode == 0660 && ds.shm_perm.gid == group.gid && (cgid == group.gid || cgid == getegid())) return true;
    std::fprintf(err,
                 "%s: shared memory key 0x%x exists with mode 0%o, group gid %u and creating group gid %u; "
                 "expected mode 0660 and group %s: refusing to use it\n",
                 prog, static_cast<unsigned>(key), mode, static_cast<unsigned>(ds.shm_perm.gid),
                 static_cast<unsigned>(cgid), group_text(group).c_str());
    return false;
}

bool segment_is_ours(const char *prog, int key, size_t size, const SegmentGroup &group, std::FILE *err) {
    const int id = shmget(key, 0, 0);
    if (id < 0 && errno == ENOENT) return true;
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
        std::fprintf(err, "%s: shared memory key 0x%x exists and cannot be inspected: %s\n", prog,
                     static_cast<unsigned>(key), std::strerror(errno));
        return false;
    }
    const uid_t me = geteuid();
    const uid_t creator = ds.shm_perm.cuid;
    if (ds.shm_segsz == size && (creator == me || creator == 0))
        return !group.limited || has_group_access(prog, key, ds, group, err);
    std::fprintf(err,
                 "%s: shared memory key 0x%x exists with %zu bytes, created by uid %u and owned by uid %u; "
                 "expected %zu bytes created by uid %u or root: refusing to use it\n",
                 prog, static_cast<unsigned>(key), static_cast<size_t>(ds.shm_segsz), static_cast<unsigned>(creator),
                 static_cast<unsigned>(ds.shm_perm.uid), size, static_cast<unsigned>(me));
    return false;
}

}  // namespace

bool existing_segments_are_ours(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err) {
    if (!segment_is_ours(prog, BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, group, err)) return false;
    for (int i = 0; i < busxchg::protocol_count(fieldbus_num); ++i)
        if (!segment_is_ours(prog, BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE, group, err)) return false;
    return segment_is_ours(prog, BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, group, err);
}

}  // namespace xchgload
