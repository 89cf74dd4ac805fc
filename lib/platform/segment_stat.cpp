#include "platform/segment_stat.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>

#include "platform/sysv_shm.h"

namespace busxchg::platform {

namespace {

// A segment this process may not read: its line in the system's table of
// segments (which an emulator passes on as it is, unlike the status calls
// that need no permission).
bool stat_any(int id, SegmentAccess *out) {
    std::FILE *table = std::fopen("/proc/sysvipc/shm", "r");
    if (table == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
        long key, shmid, size, cpid, lpid, nattch;
        unsigned perms, uid, gid;
        if (std::sscanf(line, "%ld %ld %o %ld %ld %ld %ld %u %u", &key, &shmid, &perms, &size, &cpid, &lpid,
                        &nattch, &uid, &gid) != 9 ||
            shmid != id)
            continue;
        out->mode = perms & 0777;
        out->uid = uid;
        out->gid = gid;
        found = true;
    }
    std::fclose(table);
    return found;
}

}  // namespace

bool segment_access(int key, SegmentAccess *out) {
    const int saved = errno;
    bool found = false;
    const int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id >= 0) {
        shmid_ds ds{};
        if (shmctl(id, IPC_STAT, &ds) == 0) {
            out->mode = perm_bits(ds.shm_perm);
            out->uid = ds.shm_perm.uid;
            out->gid = ds.shm_perm.gid;
            found = true;
        } else {
            found = stat_any(id, out);
        }
    }
    errno = saved;
    return found;
}

}  // namespace busxchg::platform
