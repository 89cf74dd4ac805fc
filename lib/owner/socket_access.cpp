#include "owner/socket_access.h"

#include <cerrno>

#include "base/error.h"
#include "base/messages.h"
#include "busxchg.h"
#include "platform/file_access.h"
#include "shm/table_access.h"

namespace busxchg::notify {

bool held_by_other_user(const char *path) {
    KeepErrno keep;
    uid_t holder = 0;
    if (!platform::file_owner(path, &holder)) return false;
    const uid_t me = platform::effective_user();
    if (holder == me) return false;
    char name[256];
    const bool named = platform::user_name(holder, name, sizeof name);
    msg::path_held_by_other_user(path, static_cast<unsigned>(holder), named ? name : nullptr,
                                 static_cast<unsigned>(me));
    return true;
}

int follow_table_access(const char *path) {
    gid_t gid = 0;
    if (!table_group(&gid)) return 0;
    return platform::set_group_access(path, gid, kGroupMode);
}

int listen_on_path(int fd, const sock::Address &address, int backlog) {
    // Another user's file is never removed: it may be the socket of that
    // user's running server.  The check is made again when bind finds the
    // path taken, for a file made in between.
    const char *path = address.addr.sun_path;
    if (held_by_other_user(path)) return fail_with(EPERM);
    {
        // The failure of the first call that fails below is the errno the
        // caller sees; these two are not looked at and leave errno alone.
        KeepErrno keep;
        sock::remove_path(address);
        sock::set_nonblocking(fd);
    }
    if (sock::bind_to(fd, address) != 0) {
        if (errno == EADDRINUSE && held_by_other_user(path)) return fail_with(EPERM);
        return -1;
    }
    // Before listen, so that nobody the table's mode keeps out connects.
    if (follow_table_access(path) != 0) return -1;
    return sock::listen_on(fd, backlog);
}

}  // namespace busxchg::notify
