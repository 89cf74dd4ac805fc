#include "group.h"

#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busxchg.h"
#include "platform/sysv_shm.h"
#include "segment_check.h"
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

// Creates the segment under key with IPC_EXCL: mode 0660 and the group with
// a group (taken on as the effective group for the creation, so that it is
// also the creating group, which the system grants access to as well),
// mode 0666 without.  A segment that exists by now must pass the check of
// one that existed before (another user may have made it in between):
// kCreated or kExisting, or kRefused with *why.  Without a group, a failure
// other than EEXIST is left to set-up, which reports it as specified.
enum Created { kCreated, kExisting, kRefused };
Created create(const char *prog, int key, size_t size, const SegmentGroup &group, std::string *why,
               std::FILE *err) {
    const gid_t own = getegid();
    const bool switched = group.limited && own != group.gid && setegid(group.gid) == 0;
    const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | (group.limited ? kGroupMode : 0666));
    const int error = errno;
    if (switched && setegid(own) != 0) {
        *why = "cannot return to gid " + std::to_string(own) + ": " + std::strerror(errno);
        return kRefused;
    }
    if (id >= 0) return group.limited && !limit(prog, key, group, err) ? kRefused : kCreated;
    if (error == EEXIST) return segment_is_ours(key, size, group, why) ? kExisting : kRefused;
    if (!group.limited) return kExisting;
    char key_text[16];
    std::snprintf(key_text, sizeof key_text, "0x%x", static_cast<unsigned>(key));
    *why = std::string("cannot create shared memory key ") + key_text + ": " + std::strerror(error);
    return kRefused;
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

bool can_create_under(const char *prog, const SegmentGroup &group, std::FILE *err) {
    const gid_t own = getegid();
    if (!group.limited || own == group.gid) return true;
    if (setegid(group.gid) == 0) {
        if (setegid(own) == 0) return true;
        std::fprintf(err, "%s: cannot return to gid %u: %s\n", prog, static_cast<unsigned>(own), std::strerror(errno));
        return false;
    }
    // Created under another group, the segments would give that group
    // access too, as their creating group.
    const std::string as = group.name.empty() ? std::to_string(group.gid) : group.name;
    std::fprintf(err,
                 "%s: --group %s: the segments must be created under that group, which this user may not take on; "
                 "run xchgload as root, or with that group as its own (sg %s -c 'xchgload ...')\n",
                 prog, group_text(group).c_str(), as.c_str());
    return false;
}

bool create_segments(const char *prog, int fieldbus_num, const SegmentGroup &group, bool *counters, std::FILE *err) {
    std::string why;
    bool ok = create(prog, BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, group, &why, err) != kRefused;
    for (int i = 0; ok && i < busxchg::protocol_count(fieldbus_num); ++i)
        ok = create(prog, BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE, group, &why, err) != kRefused;
    if (!ok) {
        if (!why.empty()) std::fprintf(err, "%s: %s: refusing to use it\n", prog, why.c_str());
        return false;
    }
    if (*counters && create(prog, BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, group, &why, err) == kRefused) {
        if (!why.empty()) std::fprintf(err, "%s: no delivery counters: %s: going on without them\n", prog, why.c_str());
        *counters = false;
    }
    return true;
}

bool limit_to_group(const char *prog, int fieldbus_num, const SegmentGroup &group, bool counters, std::FILE *err) {
    if (!group.limited) return true;
    if (!limit(prog, BUSXCHG_TABLE_KEY, group, err)) return false;
    for (int i = 0; i < busxchg::protocol_count(fieldbus_num); ++i)
        if (!limit(prog, BUSXCHG_MEM_KEY_BASE + i, group, err)) return false;
    // The delivery counters are optional: a loader that could not set them
    // up goes on without them.
    if (!counters || (shmget(BUSXCHG_HEALTH_KEY, 0, 0) < 0 && errno == ENOENT)) return true;
    return limit(prog, BUSXCHG_HEALTH_KEY, group, err);
}

namespace {

// Gives the segment under key mode 0666, keeping its group.
bool open_up(const char *prog, int key, std::FILE *err) {
    const int id = shmget(key, 0, 0);
    shmid_ds ds{};
    if (id < 0 && errno == ENOENT) return true;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
        std::fprintf(err, "%s: cannot inspect shared memory key 0x%x: %s\n", prog, static_cast<unsigned>(key),
                     std::strerror(errno));
        return false;
    }
    if (busxchg::perm_bits(ds.shm_perm) == 0666) return true;
    busxchg::set_perm_bits(ds.shm_perm, 0666);
    if (shmctl(id, IPC_SET, &ds) == 0) return true;
    std::fprintf(err, "%s: cannot give shared memory key 0x%x mode 0666: %s\n", prog, static_cast<unsigned>(key),
                 std::strerror(errno));
    return false;
}

}  // namespace

bool open_to_everyone(const char *prog, int fieldbus_num, bool counters, std::FILE *err) {
    bool ok = open_up(prog, BUSXCHG_TABLE_KEY, err);
    for (int i = 0; i < busxchg::protocol_count(fieldbus_num); ++i) ok = open_up(prog, BUSXCHG_MEM_KEY_BASE + i, err) && ok;
    if (counters) ok = open_up(prog, BUSXCHG_HEALTH_KEY, err) && ok;
    return ok;
}

void note_kept_access(const char *prog, std::FILE *err) {
    shmid_ds ds{};
    const int id = shmget(BUSXCHG_TABLE_KEY, 0, 0);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || busxchg::perm_bits(ds.shm_perm) == 0666) return;
    SegmentGroup kept;
    kept.gid = ds.shm_perm.gid;
    kept.name = tools::group_name(kept.gid);
    std::fprintf(err, "%s: the segments keep mode 0%o and group %s of an earlier load; --no-group opens them\n", prog,
                 busxchg::perm_bits(ds.shm_perm), group_text(kept).c_str());
}

}  // namespace xchgload
