#include "shm/health.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "busxchg.h"
#include "shm/health_layout.h"
#include "platform/clock.h"
#include "platform/sysv_shm.h"

namespace busxchg::health {

namespace {

HealthSegment *segment = nullptr;
bool narrow = false;  // the segment's counters are 32 bits wide
BusxchgDelivery local[BUSXCHG_MAX_PROTOCOLS];

bool in_protocols(int protocol) { return protocol >= 0 && protocol < BUSXCHG_MAX_PROTOCOLS; }

// The pair of this process's protocol and dst, or null.  Both indexes are
// the process's own, checked here; nothing in the segment is one.
HealthPair *pair(int dst) {
    const int writer = gMyProtocolIndex;
    if (segment == nullptr || !in_protocols(writer) || !in_protocols(dst)) return nullptr;
    return &segment->pairs[writer][dst];
}

HealthOwner *owner() {
    const int me = gMyProtocolIndex;
    if (segment == nullptr || !in_protocols(me)) return nullptr;
    return &segment->owners[me];
}

uint32_t *low_half(void *slot) {
    return reinterpret_cast<uint32_t *>(static_cast<unsigned char *>(slot) + kLowHalfOffset);
}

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

void note_failure(int dst, int err) {
    local[dst].connect_failures += 1;
    local[dst].last_errno = err;
    if (HealthPair *p = pair(dst)) {
        add(&p->connect_failures, 1);
        __atomic_store_n(&p->last_errno, err, __ATOMIC_RELAXED);
        store_failure_time(&p->last_failure_ms);
    }
}

}  // namespace

void attach() {
    if (segment != nullptr) return;
    KeepErrno keep;
    void *p = find_segment_quiet(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE);
    if (p == nullptr) return;
    auto *s = static_cast<HealthSegment *>(p);
    // A segment that xchgload has not set up is not counted into.
    if (__atomic_load_n(&s->magic, __ATOMIC_RELAXED) != kHealthMagic ||
        __atomic_load_n(&s->version, __ATOMIC_RELAXED) != kHealthVersion) {
        shmdt(p);
        return;
    }
    // Nor is one with 64-bit counters where the target cannot add to them
    // atomically.  The mark is read once: the counting follows it.
    const bool is_narrow = __atomic_load_n(&s->narrow, __ATOMIC_RELAXED) == kHealthNarrow;
    if (!is_narrow && !kWideAtomics) {
        shmdt(p);
        return;
    }
    narrow = is_narrow;
    segment = s;
}

void delivered(int dst, int ids, int err) {
    if (!in_protocols(dst) || ids < 0) return;
    if (err != 0) {
        note_failure(dst, err);
        dropped(dst, ids);
        return;
    }
    local[dst].events_sent += 1;
    local[dst].ids_sent += static_cast<uint64_t>(ids);
    if (HealthPair *p = pair(dst)) {
        add(&p->events_sent, 1);
        add(&p->ids_sent, static_cast<uint64_t>(ids));
    }
}

void failed(int dst, int err) {
    if (in_protocols(dst)) note_failure(dst, err);
}

void dropped(int dst, int ids) {
    if (!in_protocols(dst) || ids <= 0) return;
    local[dst].ids_dropped += static_cast<uint64_t>(ids);
    if (HealthPair *p = pair(dst)) add(&p->ids_dropped, static_cast<uint64_t>(ids));
}

void set_unreachable(int dst, bool marked) {
    if (!in_protocols(dst)) return;
    local[dst].unreachable = marked ? 1 : 0;
    if (HealthPair *p = pair(dst)) {
        const uint32_t want = marked ? 1u : 0u;
        // Read first: a writer on the good road does not write the shared
        // line on every event.
        if (__atomic_load_n(&p->unreachable, __ATOMIC_RELAXED) != want)
            __atomic_store_n(&p->unreachable, want, __ATOMIC_RELAXED);
    }
}

void received(int ids_skipped) {
    if (HealthOwner *o = owner()) {
        add(&o->events_received, 1);
        if (ids_skipped > 0) add(&o->ids_skipped, static_cast<uint64_t>(ids_skipped));
    }
}

void closed(int error) {
    HealthOwner *o = owner();
    if (o == nullptr) return;
    if (error == EBADMSG)
        add(&o->closed_malformed, 1);
    else if (error == ETIMEDOUT || error == ENOBUFS)
        add(&o->closed_incomplete, 1);
}

}  // namespace busxchg::health

extern "C" BUSXCHG_API int busxchg_get_delivery(int dst_protocol, BusxchgDelivery *out) {
    using namespace busxchg;
    if (out == nullptr || dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return fail_with(EINVAL);
    *out = health::local[dst_protocol];
    return 0;
}
