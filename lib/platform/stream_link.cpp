#include "platform/stream_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error.h"
#include "busxchg.h"

namespace busxchg::sock {

namespace {

// The persistent paths of protocols 0..5, formatted on first use: a writer
// looks one up on every event it cannot send on a kept connection.
Address cached[BUSXCHG_MAX_PROTOCOLS];
bool cached_ok[BUSXCHG_MAX_PROTOCOLS];

}  // namespace

bool make_persistent_address(int protocol_index, Address *out) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return false;
    Address &a = cached[protocol_index];
    if (!cached_ok[protocol_index]) {
        std::memset(&a.addr, 0, sizeof a.addr);
        a.addr.sun_family = AF_UNIX;
        const int n = std::snprintf(a.addr.sun_path, sizeof a.addr.sun_path, BUSXCHG_PERSISTENT_PATH_FMT,
                                    protocol_index);
        if (n < 0 || static_cast<size_t>(n) >= sizeof a.addr.sun_path) return false;
        a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n));
        cached_ok[protocol_index] = true;
    }
    *out = a;
    return true;
}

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
    return move_off_zero(retry_eintr([&] { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }));
}

ssize_t send_nowait(int fd, const void *data, size_t len) {
    return retry_eintr([&] { return send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

bool wait_writable(int fd, long max_wait_us) {
    pollfd p{fd, POLLOUT, 0};
    const int ms = static_cast<int>((max_wait_us + 999) / 1000);
    return retry_eintr([&] { return poll(&p, 1, ms); }) == 1 && (p.revents & POLLOUT) != 0;
}

int shutdown_read(int fd) { return shutdown(fd, SHUT_RD); }

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 1); }

}  // namespace busxchg::sock
