// The socket server of a protocol process's wait loop: intercom_pool and
// intercom_svr_init / _setup_fd / _chk_fd.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/error.h"
#include "base/messages.h"
#include "busxchg.h"
#include "notify/channel.h"
#include "notify/persistent_server.h"
#include "notify/receive.h"
#include "notify/socket_access.h"
#include "platform/clock.h"
#include "platform/sock.h"

BUSXCHG_API IntercomPool intercom_pool;

using namespace busxchg;

namespace {

// As many pending connections as the server has slots for accepted ones.
constexpr int kBacklog = BUSXCHG_INTERCOM_SLOTS;

// A descriptor set holds only descriptors below FD_SETSIZE; anything else
// is never put into or looked up in the caller's set.
bool fits_set(int fd) { return fd > 0 && fd < FD_SETSIZE; }

bool ready(int fd, fd_set *set) { return fits_set(fd) && FD_ISSET(fd, set); }

void add(int fd, fd_set *set, int *max_fd) {
    if (!fits_set(fd)) return;
    FD_SET(fd, set);
    if (fd > *max_fd) *max_fd = fd;
}

int *first_free_slot() {
    for (int &slot : intercom_pool.client_fd)
        if (slot <= 0) return &slot;
    return nullptr;
}

// ---- connections that send nothing ----------------------------------------
//
// A writer on the per-message road holds its connection for one message.  One
// that has sent nothing for BUSXCHG_RECV_INCOMPLETE_MS since it was accepted
// or since it was last readable is closed, so that connections which never
// send cannot hold every slot for good.  Only a connection the server
// accepted and that is still in its slot as accepted (the same socket) is
// closed, and only when it holds no input: one that on_readable took out of
// its slot, or one the caller put there, is left alone.  The clock is the
// monotonic one of the platform, so sys_clock_ms is read no more often than
// before.

constexpr int64_t kIdleUs = int64_t{BUSXCHG_RECV_INCOMPLETE_MS} * 1000;

struct Watch {
    int fd;          // the accepted descriptor; 0: the slot is not watched
    ino_t socket;    // which connection (the number may be used again)
    int64_t since;   // monotonic time of the accept or of the last readiness
};
Watch watch[BUSXCHG_INTERCOM_SLOTS];

// The timer that wakes a full server's wait at the first idle deadline,
// since its listening socket is then left out of the set; -1 until needed.
int wake_fd = -1;

// Whether the last set-up left the listening socket out of the set.
bool listener_left_out = false;

// The watch of slot i when it still holds the connection accepted there.
Watch *watched(int i) {
    Watch &w = watch[i];
    if (w.fd > 0 && w.fd != intercom_pool.client_fd[i]) w.fd = 0;
    return w.fd > 0 ? &w : nullptr;
}

bool any_watched() {
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i)
        if (watched(i) != nullptr) return true;
    return false;
}

// Closes the connections that have been idle for the bound; a readable one
// (ready in set, or holding input) is not idle.
void expire_idle(fd_set *set, int64_t now) {
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        Watch *w = watched(i);
        if (w == nullptr || now - w->since < kIdleUs) continue;
        int &slot = intercom_pool.client_fd[i];
        if (sock::identity_of(slot) != w->socket) {
            w->fd = 0;  // no longer the connection accepted here
        } else if (ready(slot, set) || sock::peek(slot) == sock::Peek::data) {
            w->since = now;
        } else {
            notify::forget_partial(slot);
            sock::close_fd(slot);
            slot = 0;
            w->fd = 0;
        }
    }
}

// The first idle deadline of a watched slot; false when none is watched.
bool first_deadline(int64_t *at) {
    bool any = false;
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        const Watch *w = watched(i);
        if (w == nullptr) continue;
        if (!any || w->since + kIdleUs < *at) *at = w->since + kIdleUs;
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

}  // namespace

extern "C" BUSXCHG_API int intercom_svr_init(int protocol_index, intercom_readable_fn on_readable) {
    notify::persistent_reset();
    std::memset(&intercom_pool, 0, sizeof intercom_pool);
    std::memset(watch, 0, sizeof watch);
    intercom_pool.on_readable = on_readable;
    notify::channel_mode_from_env();

    intercom_pool.listen_fd = sock::open_stream();
    if (intercom_pool.listen_fd < 0) return -1;
    if (intercom_pool.listen_fd >= FD_SETSIZE) {
        // No wait loop could watch it: nothing would ever be accepted.
        msg::listen_fd_beyond_set(intercom_pool.listen_fd);
        sock::close_fd(intercom_pool.listen_fd);
        intercom_pool.listen_fd = -1;
        return fail_with(EMFILE);
    }

    sock::Address address;
    if (!sock::make_address(protocol_index, &address)) return fail_with(ENAMETOOLONG);
    // Another user's file is never removed: it may be the socket of that
    // user's running server.  The check is made again when bind finds the
    // path taken, for a file made in between.
    const char *path = address.addr.sun_path;
    if (notify::held_by_other_user(path)) return fail_with(EPERM);
    {
        // The failure of the first call that fails below is the errno the
        // caller sees; these two are not looked at and leave errno alone.
        KeepErrno keep;
        sock::remove_path(address);
        sock::set_nonblocking(intercom_pool.listen_fd);
    }
    if (sock::bind_to(intercom_pool.listen_fd, address) != 0) {
        if (errno == EADDRINUSE && notify::held_by_other_user(path)) return fail_with(EPERM);
        return -1;
    }
    // Before listen, so that nobody the table's mode keeps out connects.
    if (notify::follow_table_access(path) != 0) return -1;
    if (sock::listen_on(intercom_pool.listen_fd, kBacklog) != 0) return -1;
    // A process that opted in also serves the persistent path.
    return notify::persistent_listen(protocol_index);
}

extern "C" BUSXCHG_API void intercom_svr_setup_fd(fd_set *set, int *max_fd) {
    if (set == nullptr || max_fd == nullptr) return;
    // With the persistent channel the listening socket stays in: its
    // connections are read only after those waiting here, which it must
    // see.
    listener_left_out =
        first_free_slot() == nullptr && intercom_pool.listen_fd > 0 && !notify::persistent_listening();
    if (!listener_left_out) {
        add(intercom_pool.listen_fd, set, max_fd);
    } else {
        // Every slot taken: the pending connections would keep the listening
        // socket ready and the wait loop spinning.  It waits instead, for a
        // slot to become readable or for the first one to be idle too long.
        int64_t at = 0;
        if (first_deadline(&at)) {
            const int timer = wake_timer();
            KeepErrno keep;
            if (timer > 0 && sock::wake_at(timer, at))
                add(timer, set, max_fd);
            else
                add(intercom_pool.listen_fd, set, max_fd);  // no timer: the loop turns until then
        }
    }
    for (int fd : intercom_pool.client_fd) add(fd, set, max_fd);
    notify::persistent_setup(set, max_fd);
}

extern "C" BUSXCHG_API void intercom_svr_chk_fd(fd_set *set) {
    if (set == nullptr) return;

    // Connections that have left a message incomplete for too long, or sent
    // nothing for too long, go first, so that their slots serve the
    // connections waiting behind them.
    // A listening socket left out of the set counts as ready when a
    // connection is waiting, as if it had been in it: what follows (the
    // accept, and the persistent channel, whose connections wait behind
    // those of this path) sees what it would have seen.
    if (listener_left_out && fits_set(intercom_pool.listen_fd) && sock::readable_now(intercom_pool.listen_fd))
        FD_SET(intercom_pool.listen_fd, set);
    listener_left_out = false;
    notify::expire_partials();
    int64_t now = 0;
    if (any_watched()) {
        now = platform::monotonic_us();
        expire_idle(set, now);
    }
    notify::persistent_check(set);

    // One accept per call; further pending connections keep the listening
    // socket ready for the next wait.  With every slot taken the connection
    // stays pending until one is freed.
    if (ready(intercom_pool.listen_fd, set)) {
        if (int *slot = first_free_slot()) {
            int fd = sock::accept_one(intercom_pool.listen_fd);
            if (fd >= FD_SETSIZE) {  // the wait loop could never watch it
                sock::close_fd(fd);
                fd = -1;
            }
            notify::forget_partial(fd);  // nothing of an earlier connection with this number
            *slot = fd;
            if (fd > 0) {
                if (now == 0) now = platform::monotonic_us();
                watch[slot - intercom_pool.client_fd] = {fd, sock::identity_of(fd), now};
            }
        }
    }

    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        int &slot = intercom_pool.client_fd[i];
        if (!ready(slot, set)) continue;
        if (Watch *w = watched(i)) {
            if (now == 0) now = platform::monotonic_us();
            w->since = now;
        }
        if (intercom_pool.on_readable != nullptr) {
            intercom_pool.on_readable(&slot);
        } else {
            sock::close_fd(slot);
            slot = 0;
        }
    }
    notify::persistent_settle();
}
