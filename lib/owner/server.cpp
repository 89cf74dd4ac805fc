// The socket server of a protocol process's wait loop: intercom_pool and
// intercom_svr_init / _setup_fd / _chk_fd, over the routes the process
// listens on and the slot table.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "busxchg.h"
#include "owner/channel.h"
#include "owner/partials.h"
#include "owner/read_ahead.h"
#include "owner/receive_count.h"
#include "owner/route.h"
#include "owner/slots.h"
#include "platform/clock.h"
#include "platform/sock.h"

BUSXCHG_API IntercomPool intercom_pool;

using namespace busxchg;
using namespace busxchg::notify;

namespace {

const Route *const routes[] = {&per_message_route, &persistent_route, &ring_route};

// The timer that wakes a full server's wait at the first idle deadline,
// since its listening sockets are then left out of the set; -1 until needed.
int wake_fd = -1;

// Whether the last set-up left the listening sockets out of the set.
bool listeners_left_out = false;

// What a full server's wait must wake for: the first time a slot a route
// accepted into is idle too long or ends its turn (false when there is
// none), and whether a connection past its turn gives its slot to one that
// waits on the per-message path, which is then worth waking for.
struct FullWait {
    bool any = false;
    int64_t at = 0;
    bool turn_over = false;
};

FullWait full_wait() {
    FullWait w;
    int64_t now = 0;
    const auto wake_at = [&w](int64_t t) {
        if (!w.any || t < w.at) w.at = t;
        w.any = true;
    };
    for (int i = 0; i < kSlots; ++i) {
        const Slot &s = slot(i);
        if (const int64_t bound = idle_bound_us(s.kind)) wake_at(s.active_us + bound);
        if (const int64_t turn_ends = turn_ends_us(i)) {
            if (now == 0) now = platform::monotonic_us();
            if (now >= turn_ends)
                w.turn_over = true;
            else
                wake_at(turn_ends);
        }
    }
    return w;
}

// A wake-up timer a descriptor set can hold, or -1.
int wake_timer() {
    if (wake_fd < 0) {
        wake_fd = sock::open_wake_timer();
        if (wake_fd >= FD_SETSIZE) {
            sock::close_fd(wake_fd);
            wake_fd = -1;
        }
    }
    return wake_fd;
}

// Closes every slot whose message the receive helper has kept incomplete
// for the bound.  Reads the clock only when a message is kept.
void expire_partials() {
    bool any = any_partial();
    for (int i = 0; i < kSlots && !any; ++i) any = read_ahead(i).partial;
    if (!any) return;
    const int32_t now = sys_clock_ms();
    for (int i = 0; i < kSlots; ++i) {
        if (slot_fd(i) <= 0 || (!partial_expired(slot_fd(i), now) && !read_ahead_expired(i, now))) continue;
        health::closed(ETIMEDOUT);
        close_connection(&slot_fd(i));
    }
}

// Hands slot i to on_readable, and again while what the receive helper
// read ahead on a persistent connection holds whole messages and the
// calls take them: the rest of one read is handed on in this call.
void offer(int i) {
    int &fd = slot_fd(i);
    if (intercom_pool.on_readable == nullptr) {
        close_connection(&fd);
        return;
    }
    intercom_pool.on_readable(&fd);
    const ReadAhead &b = read_ahead(i);
    for (size_t before = ~size_t{0}; fits_set(fd) && holds_message(i) && b.start != before;) {
        before = b.start;
        intercom_pool.on_readable(&fd);
    }
}

}  // namespace

namespace busxchg::notify {

int64_t Turn::now_us() {
    if (now_ == 0) now_ = platform::monotonic_us();
    return now_;
}

}  // namespace busxchg::notify

extern "C" BUSXCHG_API int intercom_svr_init(int protocol_index, intercom_readable_fn on_readable) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return fail_with(EINVAL);
    for (const Route *r : routes) r->reset();
    clear_slots();
    std::memset(&intercom_pool, 0, sizeof intercom_pool);
    intercom_pool.on_readable = on_readable;
    channel_mode_from_env();
    // The specified path first; a process that opted in also serves the
    // persistent one, and the ring when it chose the shared-memory channel.
    for (const Route *r : routes)
        if (r->listen(protocol_index) != 0) return -1;
    return 0;
}

extern "C" BUSXCHG_API void intercom_svr_setup_fd(fd_set *set, int *max_fd) {
    if (set == nullptr || max_fd == nullptr) return;
    listeners_left_out = free_slot() < 0 && intercom_pool.listen_fd > 0;
    if (!listeners_left_out) {
        for (const Route *r : routes) r->add_to_set(set, max_fd);
    } else {
        // Every slot taken: the pending connections would keep a listening
        // socket ready and the wait loop spinning.  It waits instead, for a
        // slot to become readable, for the first one to be idle too long or
        // to end its turn, and, once one has had its turn, for a
        // connection that waits on the per-message path.
        const FullWait w = full_wait();
        if (w.turn_over) add_to_set(intercom_pool.listen_fd, set, max_fd);
        if (w.any) {
            const int timer = wake_timer();
            KeepErrno keep;
            if (timer > 0 && sock::wake_at(timer, w.at))
                add_to_set(timer, set, max_fd);
            else
                add_to_set(intercom_pool.listen_fd, set, max_fd);  // no timer: the loop turns until then
        }
    }
    // What was read ahead and not handed on wakes the wait at once.
    for (int i = 0; i < kSlots; ++i) {
        if (!holds_message(i)) continue;
        const int timer = wake_timer();
        KeepErrno keep;
        if (timer > 0 && sock::wake_at(timer, platform::monotonic_us())) add_to_set(timer, set, max_fd);
        break;
    }
    for (int fd : intercom_pool.client_fd) add_to_set(fd, set, max_fd);
}

extern "C" BUSXCHG_API void intercom_svr_chk_fd(fd_set *set) {
    if (set == nullptr) return;

    // A listening socket left out of the set counts as ready when a
    // connection is waiting, as if it had been in it: the routes (the
    // persistent one, whose connections wait behind those of the specified
    // path, above all) see what they would have seen.
    if (listeners_left_out && fits_set(intercom_pool.listen_fd) && sock::readable_now(intercom_pool.listen_fd))
        FD_SET(intercom_pool.listen_fd, set);
    listeners_left_out = false;

    // Connections that have left a message incomplete for too long go
    // first, so that their slots serve the connections waiting behind them;
    // then each route closes what it accepted that stayed idle too long and
    // accepts one connection.
    expire_partials();
    Turn turn(set);
    for (const Route *r : routes) r->check(turn);

    for (int i = 0; i < kSlots; ++i) {
        const int fd = slot_fd(i);
        if (!ready(fd, set) && !(fits_set(fd) && holds_message(i))) continue;
        Slot &s = slot(i);
        if (s.kind == SlotKind::accepted || s.kind == SlotKind::persistent) s.active_us = turn.now_us();
        offer(i);
    }
    for (const Route *r : routes) r->after_readable();
}
