// A path the owner listens on, and what it does in each turn of the wait
// loop.  intercom_svr_chk_fd is a loop over the routes and then over the
// slots: each route looks after the slots it accepted into and accepts at
// most one connection per call; the slots are then handed to on_readable
// whatever route filled them.
#pragma once

#include <sys/select.h>

#include <cstdint>

namespace busxchg::notify {

// What one intercom_svr_chk_fd call shares between its routes: the set of
// the wait, and the monotonic time, read once when a route needs it.
class Turn {
public:
    explicit Turn(fd_set *set) : set(set) {}
    int64_t now_us();

    fd_set *const set;
    // The per-message path could not accept for want of descriptors, which
    // the persistent connections then give back.
    bool short_of_descriptors = false;

private:
    int64_t now_ = 0;
};

// One route: a table of its steps, each a plain function of the file that
// serves the path.
struct Route {
    // intercom_svr_init, first: closes what an earlier call opened.
    void (*reset)();
    // intercom_svr_init: listens on the route's path when the process
    // serves it.  0, or -1 with errno of the call that failed.
    int (*listen)(int protocol_index);
    // intercom_svr_setup_fd: the route's descriptors.
    void (*add_to_set)(fd_set *set, int *max_fd);
    // intercom_svr_chk_fd, before on_readable: the route's slots that
    // stayed idle too long are closed, one pending connection is accepted.
    void (*check)(Turn &turn);
    // intercom_svr_chk_fd, after on_readable.
    void (*after_readable)();
};

// The specified path (intercom_pool.listen_fd), the opt-in persistent
// one and the opt-in shared-memory ring, in the order of their turns.
extern const Route per_message_route;
extern const Route persistent_route;
extern const Route ring_route;

}  // namespace busxchg::notify
