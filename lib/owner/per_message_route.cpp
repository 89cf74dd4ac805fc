// The specified path of a protocol's server: intercom_pool.listen_fd, and
// the connections accepted from it, one message each.
//
// A writer on the per-message road holds its connection for one message.
// One that has sent nothing for BUSXCHG_RECV_INCOMPLETE_MS since it was
// accepted or since it was last readable is closed, so that connections
// which never send cannot hold every slot for good.  Only a connection that
// is still in its slot as accepted (the same socket) is closed, and only
// when it holds no input: one that on_readable took out of its slot, or
// one the caller put there, is left alone.
#include <cerrno>

#include "base/error.h"
#include "base/messages.h"
#include "busxchg.h"
#include "owner/route.h"
#include "owner/slots.h"
#include "owner/socket_access.h"
#include "platform/sock.h"

using namespace busxchg;

namespace {

using namespace busxchg::notify;

// As many pending connections as the server has slots for accepted ones.
constexpr int kBacklog = kSlots;

constexpr int64_t kIdleUs = idle_bound_us(SlotKind::accepted);

// The listening socket is intercom_pool's, which intercom_svr_init clears.
void reset() {}

int listen_on_specified_path(int protocol_index) {
    int &fd = intercom_pool.listen_fd;
    fd = sock::open_stream();
    if (fd < 0) return -1;
    if (fd >= FD_SETSIZE) {
        // No wait loop could watch it: nothing would ever be accepted.
        msg::listen_fd_beyond_set(fd);
        sock::close_fd(fd);
        fd = -1;
        return fail_with(EMFILE);
    }
    sock::Address address;
    if (!sock::make_address(protocol_index, &address)) return fail_with(ENAMETOOLONG);
    return listen_on_path(fd, address, kBacklog);
}

void add_listener(fd_set *set, int *max_fd) { add_to_set(intercom_pool.listen_fd, set, max_fd); }

// Closes the accepted connections idle for the bound; a readable one
// (ready in the set, or holding input) is not idle.
void expire_idle(Turn &turn) {
    for (int i = 0; i < kSlots; ++i) {
        Slot &s = slot(i);
        if (s.kind != SlotKind::accepted || turn.now_us() - s.active_us < kIdleUs) continue;
        const int fd = slot_fd(i);
        if (sock::identity_of(fd) != s.socket) {
            s = Slot{SlotKind::callers, fd, 0, 0, 0, 0};  // no longer the connection accepted here
        } else if (ready(fd, turn.set) || sock::peek(fd) == sock::Peek::data) {
            s.active_us = turn.now_us();
        } else {
            close_slot(i);
        }
    }
}

void expire_and_accept(Turn &turn) {
    expire_idle(turn);
    // One accept per call; further pending connections keep the listening
    // socket ready for the next wait.  With every slot taken the connection
    // stays pending until one is freed.
    if (!ready(intercom_pool.listen_fd, turn.set)) return;
    const int i = free_slot();
    if (i < 0) return;
    int fd = sock::accept_one(intercom_pool.listen_fd);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) turn.short_of_descriptors = true;
    if (fd >= FD_SETSIZE) {  // the wait loop could never watch it
        sock::close_fd(fd);
        fd = -1;
    }
    if (fd > 0)
        take_into(i, fd, SlotKind::accepted, 0, turn.now_us());
    else
        slot_fd(i) = fd;  // as the specified server stores a failed accept
}

void after_readable() {}  // nothing to settle: an accepted connection is the caller's once handed on

}  // namespace

namespace busxchg::notify {

const Route per_message_route{reset, listen_on_specified_path, add_listener, expire_and_accept, after_readable};

}  // namespace busxchg::notify
