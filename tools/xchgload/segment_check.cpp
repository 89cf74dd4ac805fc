#include "segment_check.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "busxchg.h"

namespace xchgload {

namespace {

bool segment_is_ours(const char *prog, int key, size_t size, std::FILE *err) {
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
    if (ds.shm_segsz == size && (creator == me || creator == 0)) return true;
    std::fprintf(err,
                 "%s: shared memory key 0x%x exists with %zu bytes, created by uid %u and owned by uid %u; "
                 "expected %zu bytes created by uid %u or root: refusing to use it\n",
                 prog, static_cast<unsigned>(key), static_cast<size_t>(ds.shm_segsz), static_cast<unsigned>(creator),
                 static_cast<unsigned>(ds.shm_perm.uid), size, static_cast<unsigned>(me));
    return false;
}

}  // namespace

bool existing_segments_are_ours(const char *prog, int fieldbus_num, std::FILE *err) {
    if (!segment_is_ours(prog, BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, err)) return false;
    const int n = fieldbus_num < 0 ? 0 : fieldbus_num > BUSXCHG_MAX_PROTOCOLS ? BUSXCHG_MAX_PROTOCOLS : fieldbus_num;
    for (int i = 0; i < n; ++i)
        if (!segment_is_ours(prog, BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE, err)) return false;
    return segment_is_ours(prog, BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, err);
}

}  // namespace xchgload
