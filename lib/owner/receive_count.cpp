/*
 * Adds to the counters of this process's own protocol in the health segment, looked up anew on
 * each call; without a segment or a valid index nothing is counted.
 */
#include "owner/receive_count.h"

#include <cerrno>

#include "busxchg.h"
#include "shm/health.h"

namespace busxchg::health {

namespace {

HealthOwner *owner() {
    HealthSegment *s = segment();
    const int me = gMyProtocolIndex;
    if (s == nullptr || me < 0 || me >= BUSXCHG_MAX_PROTOCOLS) return nullptr;
    return &s->owners[me];
}

}  // namespace

void received(int ids_skipped) {
    if (HealthOwner *o = owner()) {
        add(&o->events_received, 1);
        // Five ids announced and three kept arrive here as 2.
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
