// The expiry-ordered timer queue: proto_enqueue_timer, proto_do_timer and
// proto_delete_timer.
#include <cerrno>
#include "base/error.h"
#include "base/messages.h"
#include "timer/pool.h"

namespace busxchg::timer {
namespace {

TimerSlot *timer_queue;

// A sound queue holds at most every slot of the pool once.  Walks stop after
// that many steps, so even a queue whose links the caller has overwritten
// cannot hang the wait loop.
constexpr int kMaxWalk = BUSXCHG_TIMER_SLOTS;

}  // namespace

bool slot_queued(const TimerSlot *slot) {
    const TimerSlot *t = timer_queue;
    for (int steps = 0; t != nullptr && steps < kMaxWalk; ++steps, t = t->queue_next)
        if (t == slot) return true;
    return false;
}

void unlink_from_queue(TimerSlot *slot) {
    TimerSlot **link = &timer_queue;
    for (int steps = 0; *link != nullptr && steps < kMaxWalk; ++steps) {
        if (*link == slot) {
            *link = slot->queue_next;
            slot->queue_next = nullptr;
            return;
        }
        link = &(*link)->queue_next;
    }
}

}  // namespace busxchg::timer

using namespace busxchg;
using namespace busxchg::timer;

extern "C" BUSXCHG_API TimerSlot *proto_enqueue_timer(TimerSlot *slot) {
    // Only a slot in use that is neither queued nor running may be queued:
    // a freed slot would run for nobody and be queued again by its next
    // owner, a second entry of one slot makes a cycle or outlives its
    // deletion, and proto_do_timer queues a running slot itself.
    if (!slot_in_use(slot) || (slot->timer_flags & BUSXCHG_TIMER_RUNNING) || slot_queued(slot))
        return fail_with<TimerSlot *>(EINVAL);
    // Pass every queued slot that is not later than the new one, so equal
    // expiry times keep the order they were queued in.
    TimerSlot **link = &timer_queue;
    for (int steps = 0; *link != nullptr && steps < kMaxWalk; ++steps) {
        if (ms::before(slot->expire_ms, (*link)->expire_ms)) break;
        link = &(*link)->queue_next;
    }
    slot->queue_next = *link;
    *link = slot;
    return slot;
}

extern "C" BUSXCHG_API int proto_do_timer(void) {
    if (timer_queue == nullptr) return -1;

    TimerSlot *slot = timer_queue;
    if (ms::reached(sys_clock_ms(), slot->expire_ms)) {
        timer_queue = slot->queue_next;
        slot->queue_next = nullptr;
        slot->timer_flags |= BUSXCHG_TIMER_RUNNING;
        if (slot->handler != nullptr) slot->handler(slot->handler_arg);
        slot->timer_flags &= ~BUSXCHG_TIMER_RUNNING;

        // The handler may have ended the repetition with proto_delete_timer.
        if (slot->timer_flags & BUSXCHG_TIMER_REPEAT) {
            // Keep the phase; a timer that fell behind restarts from now
            // instead of making up the missed periods in a burst.
            int32_t next = ms::add(slot->expire_ms, slot->interval_ms);
            int32_t now = sys_clock_ms();
            slot->expire_ms = ms::before(next, now) ? now : next;
            proto_enqueue_timer(slot);
        } else {
            proto_delete_timer(slot);
        }
    }

    if (timer_queue == nullptr) return -1;
    // 0 only for a head that the next call runs.  One exactly 2^31 ms away
    // reads as not yet due either way round; it is reported as far ahead.
    const int32_t now = sys_clock_ms();
    if (ms::reached(now, timer_queue->expire_ms)) return 0;
    const int32_t wait = ms::since(timer_queue->expire_ms, now);
    return wait > 0 ? wait : INT32_MAX;
}

extern "C" BUSXCHG_API void proto_delete_timer(TimerSlot *slot) {
    // free_timer takes a queued slot off the queue, and from inside the
    // slot's own handler only ends its repetition: proto_do_timer frees it
    // when the handler has returned.
    if (slot == nullptr) return;
    free_timer(slot);
}
