// intercom_cli_init: the sender's short-lived connection to a protocol's
// server.  A destination that is not listening yet is given about ten
// seconds (200 attempts, 50 ms apart); so is one that has stopped accepting
// connections, instead of holding the sender for as long as it is stopped.
// The sending of queued ranges may instead ask for one attempt that does
// not wait.
#include <cerrno>
#include <cstdio>

#include "busxchg.h"
#include "notify/connect_budget.h"
#include "notify/notify.h"
#include "notify/sock.h"
#include "shm/messages.h"

using namespace busxchg;

namespace busxchg::notify {

int connect_client(int protocol_index, Budget budget, bool *budget_failed) {
    if (budget_failed != nullptr) *budget_failed = false;
    int fd = sock::open_stream();
    sock::Address address;
    if (fd >= 0 && !sock::make_address(protocol_index, &address)) {
        sock::close_fd(fd);
        fd = -1;
        errno = ENAMETOOLONG;
    }
    if (fd < 0) {
        const int err = errno;
        msg::error_line(msg::kCliSocketFailed);
        errno = err;
        return -1;
    }

    if (budget == Budget::full) {
        const notify::Attempts attempts;
        for (int attempt = 0; attempts.another(attempt); ++attempt) {
            if (sock::try_connect(fd, address, true) == 0) return fd;
            // An attempt that waited for a full backlog has had its pause.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                const int err = errno;
                sock::attempt_pause(attempts.pause_us());
                errno = err;
            }
        }
        if (budget_failed != nullptr) *budget_failed = true;
    } else if (sock::try_connect(fd, address, false) == 0) {
        return fd;
    }
    const int err = errno;
    msg::error_line(msg::kCliConnectFailed);
    sock::close_fd(fd);
    errno = err;
    return -1;
}

}  // namespace busxchg::notify

extern "C" BUSXCHG_API int intercom_cli_init(int protocol_index) {
    return notify::connect_client(protocol_index, notify::Budget::full, nullptr);
}
