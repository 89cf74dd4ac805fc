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
// that many steps, so a queue broken by misuse of the building blocks (a slot
// queued twice makes a cycle) cannot hang the wait loop.
constexpr int kMaxWalk = BUSXCHG_TIMER_SLOTS;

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

}  // namespace
}  // namespace busxchg::timer

using namespace busxchg;
using namespace busxchg::timer;

extern "C" BUSXCHG_API TimerSlot *proto_enqueue_timer(TimerSlot *slot) {
    if (slot == nullptr) return fail_with<TimerSlot *>(EINVAL);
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
    int32_t wait = ms::since(timer_queue->expire_ms, sys_clock_ms());
    return wait < 0 ? 0 : wait;
}

extern "C" BUSXCHG_API void proto_delete_timer(TimerSlot *slot) {
    if (slot == nullptr) return;
    if (!slot_in_use(slot)) {
        msg::timer_not_in_use();
        return;
    }
    // From inside its own handler: only end the repetition; proto_do_timer
    // frees the slot when the handler has returned.
    if (slot->timer_flags & BUSXCHG_TIMER_RUNNING) {
        slot->timer_flags &= ~BUSXCHG_TIMER_REPEAT;
        return;
    }
    unlink_from_queue(slot);
    free_timer(slot);
}
