// The socket server of a protocol process's wait loop: intercom_pool and
// intercom_svr_init / _setup_fd / _chk_fd.
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "busxchg.h"
#include "notify/channel.h"
#include "notify/persistent_server.h"
#include "notify/receive.h"
#include "notify/socket_access.h"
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

}  // namespace

extern "C" BUSXCHG_API int intercom_svr_init(int protocol_index, intercom_readable_fn on_readable) {
    notify::persistent_reset();
    std::memset(&intercom_pool, 0, sizeof intercom_pool);
    intercom_pool.on_readable = on_readable;
    notify::channel_mode_from_env();

    intercom_pool.listen_fd = sock::open_stream();
    if (intercom_pool.listen_fd < 0) return -1;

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
    add(intercom_pool.listen_fd, set, max_fd);
    for (int fd : intercom_pool.client_fd) add(fd, set, max_fd);
    notify::persistent_setup(set, max_fd);
}

extern "C" BUSXCHG_API void intercom_svr_chk_fd(fd_set *set) {
    if (set == nullptr) return;

    // Connections that have left a message incomplete for too long go first,
    // so that their slots serve the connections waiting behind them.
    notify::expire_partials();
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
        }
    }

    for (int &slot : intercom_pool.client_fd) {
        if (!ready(slot, set)) continue;
        if (intercom_pool.on_readable != nullptr) {
            intercom_pool.on_readable(&slot);
        } else {
            sock::close_fd(slot);
            slot = 0;
        }
    }
    notify::persistent_settle();
}
