/*
 * Counts per destination what became of this process's events, in a private table and, where a
 * health segment exists, in a shared one. delivered, failed, dropped and set_unreachable each
 * update the private entry first, then the shared pair. busxchg_get_delivery copies the private
 * entry alone, so its figures need no segment and cover only this process.
 */
#include "writer/delivery_count.h"

#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "busxchg.h"
#include "shm/health.h"

namespace busxchg::health {

namespace {

BusxchgDelivery local[BUSXCHG_MAX_PROTOCOLS];

bool in_protocols(int protocol) { return protocol >= 0 && protocol < BUSXCHG_MAX_PROTOCOLS; }

// The pair of this process's protocol and dst, or null.  Both indexes are
// the process's own, checked here; nothing in the segment is one.
HealthPair *pair(int dst) {
    HealthSegment *s = segment();
    const int writer = gMyProtocolIndex;
    // A process whose own index is out of range still counts in local; only the shared copy is
    // skipped.
    if (s == nullptr || !in_protocols(writer) || !in_protocols(dst)) return nullptr;
    return &s->pairs[writer][dst];
}

// Indexes local unchecked, so callers must have checked dst first, as delivered and failed do.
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

void delivered(int dst, int ids, int err) {
    if (!in_protocols(dst) || ids < 0) return;
    if (err != 0) {
        note_failure(dst, err);
        // A failed event of 5 ids thus adds 1 to connect_failures and 5 to ids_dropped, and leaves
        // events_sent and ids_sent alone.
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

// Leaves the id counts untouched, unlike delivered with an error.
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

}  // namespace busxchg::health

extern "C" BUSXCHG_API int busxchg_get_delivery(int dst_protocol, BusxchgDelivery *out) {
    using namespace busxchg;
    if (out == nullptr || dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return fail_with(EINVAL);
    *out = health::local[dst_protocol];
    return 0;
}
