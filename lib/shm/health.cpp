#include "shm/health.h"

#include "base/error.h"
#include "busxchg.h"
#include "platform/sysv_shm.h"

namespace busxchg::health {

namespace {

HealthSegment *attached = nullptr;

}  // namespace

void attach() {
    if (attached != nullptr) return;
    KeepErrno keep;
    void *p = find_segment_quiet(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE);
    if (p == nullptr) return;
    auto *s = static_cast<HealthSegment *>(p);
    // A segment that xchgload has not set up is not counted into.
    if (__atomic_load_n(&s->magic, __ATOMIC_RELAXED) != kHealthMagic ||
        __atomic_load_n(&s->version, __ATOMIC_RELAXED) != kHealthVersion) {
        detach_segment(p);
        return;
    }
    attached = s;
}

HealthSegment *segment() { return attached; }

}  // namespace busxchg::health
