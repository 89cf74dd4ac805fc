#include "shm/health.h"

#include "base/error.h"
#include "busxchg.h"
#include "platform/clock.h"
#include "platform/sysv_shm.h"

namespace busxchg::health {

namespace {

HealthSegment *attached = nullptr;
bool narrow = false;  // the segment's counters are 32 bits wide

uint32_t *low_half(void *slot) {
    return reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(slot) + kLowHalfOffset);
}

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
    // Nor is one with 64-bit counters where the target cannot add to them
    // atomically.  The mark is read once: the counting follows it.
    const bool is_narrow = __atomic_load_n(&s->narrow, __ATOMIC_RELAXED) == kHealthNarrow;
    if (!is_narrow && !kWideAtomics) {
        detach_segment(p);
        return;
    }
    narrow = is_narrow;
    attached = s;
}

HealthSegment *segment() { return attached; }

// A 64-bit add only where the target has the instruction: elsewhere the
// segment is narrow, or attach() has not taken it.
void add(uint64_t *counter, uint64_t n) {
    if constexpr (kWideAtomics) {
        if (!narrow) {
            __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
            return;
        }
    }
    __atomic_fetch_add(low_half(counter), static_cast<uint32_t>(n), __ATOMIC_RELAXED);
}

void store_failure_time(int64_t *slot) {
    const int64_t ms = platform::wall_ms();
    if constexpr (kWideAtomics) {
        if (!narrow) {
            __atomic_store_n(slot, ms, __ATOMIC_RELAXED);
            return;
        }
    }
    __atomic_store_n(low_half(slot), static_cast<uint32_t>(ms / 1000), __ATOMIC_RELAXED);
}

}  // namespace busxchg::health
