#include "health_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "busxchg.h"
#include "shm/health_layout.h"

namespace xchgload {

bool set_up_health_segment(const char *prog, std::FILE *err) {
    // Made or checked by create_segments just before.
    const int id = shmget(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, 0666);
    void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        std::fprintf(err, "%s: no delivery counters: shared memory key 0x%x: %s\n", prog,
                     static_cast<unsigned>(BUSXCHG_HEALTH_KEY), std::strerror(errno));
        return false;
    }
    // A new boot starts from zero; the header goes last, so a process that
    // attaches meanwhile sees either no header or a cleared segment.
    auto *health = static_cast<busxchg::HealthSegment *>(p);
    __atomic_store_n(&health->magic, 0u, __ATOMIC_RELEASE);
    std::memset(static_cast<void *>(&health->pairs), 0, sizeof health->pairs);
    std::memset(static_cast<void *>(&health->owners), 0, sizeof health->owners);
    health->version = busxchg::kHealthVersion;
    health->size = BUSXCHG_HEALTH_SIZE;
    // 32-bit counters where this target has no lock-free 64-bit atomics
    // (the writers of one machine are built for its target, as the loader).
    health->narrow = busxchg::kWideAtomics ? 0 : busxchg::kHealthNarrow;
    __atomic_store_n(&health->magic, busxchg::kHealthMagic, __ATOMIC_RELEASE);
    shmdt(p);
    return true;
}

}  // namespace xchgload
