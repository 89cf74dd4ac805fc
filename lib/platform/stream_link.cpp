/*
 * Connects, accepts, sends and waits on the persistent channel's stream sockets; a caller that
 * gets EAGAIN from send_nowait can wait in wait_writable_until and send again.
 */
#include "platform/stream_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "busxchg.h"
#include "platform/clock.h"

namespace busxchg::sock {

int connect_nonblocking(const Address &address) {
    const int fd = move_off_zero(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd < 0) return -1;
    if (connect_to(fd, address) != 0) {
        KeepErrno keep;
        close_fd(fd);
        return -1;
    }
    return fd;
}

int accept_nowait(int listen_fd) {
    // accept4 has no flag for not waiting, so an immediate return depends on listen_fd itself
    // being non-blocking.
    return move_off_zero(retry_eintr([&] { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }));
}

ssize_t send_nowait(int fd, const void *data, size_t len) {
    return retry_eintr([&] { return send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

bool wait_writable_until(int fd, int64_t deadline_us) {
    // A signal does not restart the wait: it goes on with the time left.
    for (;;) {
        const int64_t left = deadline_us - platform::monotonic_us();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        // Rounded up to whole milliseconds: 1 us left waits 1 ms, 1500 us wait 2 ms. Rounding down
        // would turn the last fraction into a zero wait and give up before the deadline.
        const int n = poll(&p, 1, static_cast<int>((left + 999) / 1000));
        if (n == 1) return (p.revents & POLLOUT) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

int shutdown_read(int fd) { return shutdown(fd, SHUT_RD); }

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 1); }

}  // namespace busxchg::sock
