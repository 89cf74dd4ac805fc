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

// The first idle deadline of a slot a route accepted into; false when
// there is none.
bool first_deadline(int64_t *at) {
    bool any = false;
    for (int i = 0; i < kSlots; ++i) {
        const Slot &s = slot(i);
        const int64_t bound = idle_bound_us(s.kind);
        if (bound == 0) continue;
        if (!any || s.active_us + bound < *at) *at = s.active_us + bound;
        any = true;
    }
    return any;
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
    if (!any_partial()) return;
    const int32_t now = sys_clock_ms();
    for (int i = 0; i < kSlots; ++i) {
        if (!partial_expired(slot_fd(i), now)) continue;
        health::closed(ETIMEDOUT);
        close_connection(&slot_fd(i));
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
        // slot to become readable or for the first one to be idle too long.
        int64_t at = 0;
        if (first_deadline(&at)) {
            const int timer = wake_timer();
            KeepErrno keep;
            if (timer > 0 && sock::wake_at(timer, at))
                add_to_set(timer, set, max_fd);
            else
                add_to_set(intercom_pool.listen_fd, set, max_fd);  // no timer: the loop turns until then
        }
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
        int &fd = slot_fd(i);
        if (!ready(fd, set)) continue;
        Slot &s = slot(i);
        if (s.kind == SlotKind::accepted || s.kind == SlotKind::persistent) s.active_us = turn.now_us();
        if (intercom_pool.on_readable != nullptr)
            intercom_pool.on_readable(&fd);
        else
            close_connection(&fd);
    }
    for (const Route *r : routes) r->after_readable();
}
