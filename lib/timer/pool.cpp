// Timer slots: the pool, its free list, proto_create_timer and free_timer.
#include <cerrno>
#include "base/error.h"
#include "base/messages.h"
#include "timer/pool.h"

namespace busxchg::timer {
namespace {

TimerSlot timer_pool[BUSXCHG_TIMER_SLOTS];
TimerSlot *timer_free;
// Built once per process.  An exhausted pool leaves timer_free null, so the
// head alone cannot tell "not built" from "all slots in use".
bool pool_built;

void build_free_list() {
    for (int k = 0; k < BUSXCHG_TIMER_SLOTS; ++k)
        timer_pool[k].pool_link = k + 1 < BUSXCHG_TIMER_SLOTS ? &timer_pool[k + 1] : nullptr;
    timer_free = &timer_pool[0];
    pool_built = true;
}

// Index of slot in the pool, or -1 for any other address (also one inside
// the pool that is not the start of a slot).  Compared as integers, so a
// foreign pointer is never dereferenced.
int pool_index(const TimerSlot *slot) {
    uintptr_t p = reinterpret_cast<uintptr_t>(slot);
    uintptr_t base = reinterpret_cast<uintptr_t>(&timer_pool[0]);
    if (p < base || p - base >= sizeof timer_pool || (p - base) % sizeof(TimerSlot) != 0) return -1;
    return static_cast<int>((p - base) / sizeof(TimerSlot));
}

}  // namespace

bool slot_in_use(const TimerSlot *slot) {
    int k = pool_index(slot);
    return k >= 0 && timer_pool[k].pool_link == in_use_mark();
}

}  // namespace busxchg::timer

using namespace busxchg;
using namespace busxchg::timer;

extern "C" BUSXCHG_API TimerSlot *proto_create_timer(int interval_ms, int type, proto_timer_fn handler,
                                                     uintptr_t handler_arg) {
    const bool periodic = type == BUSXCHG_TIMER_PERIODIC || type == BUSXCHG_TIMER_PERIODIC_NOW;
    // An expiry before the creation time could lie more than 2^31 ms from
    // another queued one, where the signed difference that orders the queue
    // turns round (INT32_MIN even makes a timer neither due nor ahead).  A
    // one-shot timer whose deadline has passed is due now; a period below 0
    // has no meaning.
    if (interval_ms < 0 && periodic) return fail_with<TimerSlot *>(EINVAL);
    if (interval_ms < 0) interval_ms = 0;
    if (!pool_built) build_free_list();
    TimerSlot *slot = timer_free;
    if (slot == nullptr) return fail_with<TimerSlot *>(ENOSPC);  // every slot in use
    timer_free = slot->pool_link;

    slot->timer_flags = periodic ? BUSXCHG_TIMER_REPEAT : 0u;
    slot->pool_link = in_use_mark();
    slot->interval_ms = interval_ms;
    slot->timer_type = type;
    slot->handler = handler;
    slot->handler_arg = handler_arg;
    slot->queue_next = nullptr;
    int32_t now = sys_clock_ms();
    // BUSXCHG_TIMER_PERIODIC_NOW is due at once; every other type, including
    // unknown ones that run as one-shot timers, first expires one interval
    // from now.
    slot->expire_ms = type == BUSXCHG_TIMER_PERIODIC_NOW ? now : ms::add(now, interval_ms);
    return proto_enqueue_timer(slot);
}

extern "C" BUSXCHG_API void free_timer(TimerSlot *slot) {
    if (!slot_in_use(slot)) {
        // Also refuses a slot freed already, so none stands on the list twice.
        msg::timer_not_in_use();
        return;
    }
    // Freed from inside its own handler: proto_do_timer still holds the slot
    // and frees it once the handler has returned, as proto_delete_timer
    // arranges.  Handing it out before would let a creation in the same
    // handler queue it twice.
    if (slot->timer_flags & BUSXCHG_TIMER_RUNNING) {
        slot->timer_flags &= ~BUSXCHG_TIMER_REPEAT;
        return;
    }
    // A freed slot never stays on the queue, where it would run and be
    // queued again by its next owner.
    unlink_from_queue(slot);
    slot->pool_link = timer_free;
    timer_free = slot;
}
