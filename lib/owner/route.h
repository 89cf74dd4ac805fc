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

private:
    int64_t now_ = 0;
};

class Route {
public:
    // intercom_svr_init, first: closes what an earlier call opened.
    virtual void reset() = 0;
    // intercom_svr_init: listens on the route's path when the process
    // serves it.  0, or -1 with errno of the call that failed.
    virtual int listen(int protocol_index) = 0;
    // intercom_svr_setup_fd: the route's descriptors.
    virtual void add_to_set(fd_set *set, int *max_fd) = 0;
    // intercom_svr_chk_fd, before on_readable: the route's slots that
    // stayed idle too long are closed, one pending connection is accepted.
    virtual void check(Turn &turn) = 0;
    // intercom_svr_chk_fd, after on_readable.
    virtual void after_readable() = 0;

protected:
    ~Route() = default;
};

// The specified path (intercom_pool.listen_fd) and the opt-in persistent
// one, in the order of their turns.
Route &per_message_route();
Route &persistent_route();

// Whether the persistent path listens (the process opted in).
bool persistent_listening();

}  // namespace busxchg::notify
