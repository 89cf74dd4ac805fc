#include "group.h"

#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "busxchg.h"
#include "platform/sysv_shm.h"
#include "segment_access.h"
#include "shm/table.h"

namespace xchgload {

namespace {

constexpr int kGroupMode = 0660;

bool number_of(const char *text, gid_t *gid) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // (gid_t)-1 means "no change" to the system calls: it is no group.
    if (errno != 0 || *end != '\0' || n >= static_cast<gid_t>(-1)) return false;
    *gid = static_cast<gid_t>(n);
    return true;
}

// Gives the segment mode 0660 and the group.
bool limit(const char *prog, int key, const SegmentGroup &group, std::FILE *err) {
    const int id = shmget(key, 0, 0);
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
        std::fprintf(err, "%s: cannot inspect shared memory key 0x%x: %s\n", prog, static_cast<unsigned>(key),
                     std::strerror(errno));
        return false;
    }
    if (ds.shm_perm.gid == group.gid && busxchg::perm_bits(ds.shm_perm) == kGroupMode) return true;
    ds.shm_perm.gid = group.gid;
    busxchg::set_perm_bits(ds.shm_perm, kGroupMode);
    if (shmctl(id, IPC_SET, &ds) != 0) {
        std::fprintf(err, "%s: cannot give shared memory key 0x%x mode 0660 and group %s: %s\n", prog,
                     static_cast<unsigned>(key), group_text(group).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Creates the segment with mode 0660 and the group unless it exists.  The
// group is taken on as the effective group for the creation where the
// loader may (as root), so that it is also the creating group, which the
// system grants access to as well.
bool create(const char *prog, int key, size_t size, const SegmentGroup &group, std::FILE *err) {
    const gid_t own = getegid();
    const bool switched = own != group.gid && setegid(group.gid) == 0;
    const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kGroupMode);
    const int error = errno;
    if (switched && setegid(own) != 0) {
        std::fprintf(err, "%s: cannot return to gid %u: %s\n", prog, static_cast<unsigned>(own), std::strerror(errno));
        return false;
    }
    if (id < 0 && error != EEXIST) {
        std::fprintf(err, "%s: cannot create shared memory key 0x%x: %s\n", prog, static_cast<unsigned>(key),
                     std::strerror(error));
        return false;
    }
    return limit(prog, key, group, err);
}

}  // namespace

std::string group_text(const SegmentGroup &group) {
    const std::string number = "gid " + std::to_string(group.gid);
    return group.name.empty() ? number : group.name + " (" + number + ")";
}

bool resolve_group(const char *prog, const char *text, SegmentGroup *out, std::FILE *err) {
    group entry{};
    group *found = nullptr;
    char buf[4096];
    if (getgrnam_r(text, &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
        out->gid = found->gr_gid;
        out->name = found->gr_name;
    } else if (number_of(text, &out->gid)) {
        out->name = tools::group_name(out->gid);
    } else {
        std::fprintf(err, "%s: --group %s: no such group (a group name or number)\n", prog, text);
        return false;
    }
    out->limited = true;
    return true;
}

bool create_for_group(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err) {
    if (!group.limited) return true;
    if (!create(prog, BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, group, err)) return false;
    for (int i = 0; i < busxchg::protocol_count(fieldbus_num); ++i)
        if (!create(prog, BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE, group, err)) return false;
    return create(prog, BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, group, err);
}

bool limit_to_group(const char *prog, int fieldbus_num, const SegmentGroup &group, std::FILE *err) {
    if (!group.limited) return true;
    if (!limit(prog, BUSXCHG_TABLE_KEY, group, err)) return false;
    for (int i = 0; i < busxchg::protocol_count(fieldbus_num); ++i)
        if (!limit(prog, BUSXCHG_MEM_KEY_BASE + i, group, err)) return false;
    // The delivery counters are optional: a loader that could not set them
    // up goes on without them.
    if (shmget(BUSXCHG_HEALTH_KEY, 0, 0) < 0 && errno == ENOENT) return true;
    return limit(prog, BUSXCHG_HEALTH_KEY, group, err);
}

}  // namespace xchgload
