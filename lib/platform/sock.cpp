#include "platform/sock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/error.h"
#include "busxchg.h"
#include "platform/clock.h"

namespace busxchg::sock {

using platform::monotonic_us;

namespace {

// Repeats call() while it fails with EINTR; gives its last result.
template <class Call>
auto retry_eintr(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
}

// The socket paths of protocols 0..5 for each road, formatted on first use:
// a sender looks one up for every message.
Address cached[2][BUSXCHG_MAX_PROTOCOLS];
bool cached_ok[2][BUSXCHG_MAX_PROTOCOLS];

bool format_address(int protocol_index, Path path, Address *out) {
    std::memset(&out->addr, 0, sizeof out->addr);
    out->addr.sun_family = AF_UNIX;
    const char *format = path == Path::persistent ? BUSXCHG_PERSISTENT_PATH_FMT : BUSXCHG_SOCKET_PATH_FMT;
    const int n = std::snprintf(out->addr.sun_path, sizeof out->addr.sun_path, format, protocol_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->addr.sun_path) return false;
    out->len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n));
    return true;
}

}  // namespace

bool make_address(int protocol_index, Address *out, Path path) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return format_address(protocol_index, path, out);
    const int road = path == Path::persistent ? 1 : 0;
    if (!cached_ok[road][protocol_index]) {
        if (!format_address(protocol_index, path, &cached[road][protocol_index])) return false;
        cached_ok[road][protocol_index] = true;
    }
    *out = cached[road][protocol_index];
    return true;
}

int move_off_zero(int fd) {
    if (fd != 0) return fd < 0 ? -1 : fd;
    int moved = fcntl(0, F_DUPFD, 1);
    close(0);
    return moved;
}

int open_stream() { return move_off_zero(socket(AF_UNIX, SOCK_STREAM, 0)); }

int open_client() { return move_off_zero(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)); }

// A new socket has no other file status flag that F_SETFL changes.
int set_blocking(int fd) { return fcntl(fd, F_SETFL, 0); }

int set_nonblocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK); }

void remove_path(const Address &address) { unlink(address.addr.sun_path); }

int bind_to(int fd, const Address &address) {
    return bind(fd, reinterpret_cast<const sockaddr *>(&address.addr), address.len);
}

int listen_on(int fd, int backlog) { return listen(fd, backlog); }

int connect_to(int fd, const Address &address) {
    return retry_eintr(
        [&] { return connect(fd, reinterpret_cast<const sockaddr *>(&address.addr), address.len); });
}

int connect_until(int fd, const Address &address, int64_t deadline_us) {
    // A blocking connect waits while the server's backlog is full, but no
    // longer than the send time-out, which is taken off again afterwards.
    // An interrupted wait fails with EINTR (a time-out makes it not
    // restartable) and goes on with the time left.
    // It connects once at least, waiting for one tick of the kernel when the
    // deadline has passed.
    int result = -1;
    for (bool first = true;; first = false) {
        int64_t left = deadline_us - monotonic_us();
        if (left <= 0 && !first) {
            result = fail_with(EAGAIN);
            break;
        }
        if (left <= 0) left = 1;
        timeval limit{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
        result = connect(fd, reinterpret_cast<const sockaddr *>(&address.addr), address.len);
        if (result == 0 || errno != EINTR) break;
    }
    KeepErrno keep;
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return result == 0 ? 0 : -1;
}

int connect_nowait(int fd, const Address &address) { return connect_to(fd, address) == 0 ? 0 : -1; }

int accept_one(int listen_fd) {
    sockaddr peer;  // 16 bytes of scratch, not kept
    return move_off_zero(retry_eintr([&] {
        socklen_t peer_len = sizeof peer;
        return accept(listen_fd, &peer, &peer_len);
    }));
}

ssize_t send_message(int fd, const void *data, size_t len) {
    return retry_eintr([&] { return send(fd, data, len, MSG_NOSIGNAL); });
}

ssize_t read_nowait(int fd, void *buf, size_t len) {
    return retry_eintr([&] { return recv(fd, buf, len, MSG_DONTWAIT); });
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return retry_eintr([&] { return poll(&p, 1, 0); }) == 1 && (p.revents & POLLIN) != 0;
}

Peek peek(int fd) {
    char byte;
    const ssize_t n = retry_eintr([&] { return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    if (n > 0) return Peek::data;
    if (n == 0) return Peek::ended;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peek::nothing : Peek::failed;
}

// Not retried: Linux releases the descriptor even when close is interrupted.
void close_fd(int fd) { close(fd); }

ino_t identity_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

namespace {

timespec monotonic_time(int64_t us) {
    return {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
}

}  // namespace

void sleep_us(long us) {
    // The kernel's clock, not the library's (which a test may move): the
    // sleep lasts us, a signal or not.
    const timespec until = monotonic_time(platform::kernel_monotonic_ns() / 1000 + us);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

int open_wake_timer() { return move_off_zero(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)); }

bool wake_at(int fd, int64_t deadline_us) {
    // Armed for the time left, so that it follows the library's clock; a
    // deadline that has passed wakes at once (a time of 0 would disarm it).
    const int64_t left = deadline_us - monotonic_us();
    itimerspec when{{0, 0}, monotonic_time(left > 0 ? left : 1)};
    return timerfd_settime(fd, 0, &when, nullptr) == 0;
}

// ---- the persistent channel's calls ----------------------------------------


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

int connect_nonblocking(int protocol_index, Path path) {
    Address address;
    if (!make_address(protocol_index, &address, path)) return fail_with(ENAMETOOLONG);
    return connect_nonblocking(address);
}

int accept_nowait(int listen_fd) {
    return move_off_zero(retry_eintr([&] { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }));
}

ssize_t send_nowait(int fd, const void *data, size_t len) {
    return retry_eintr([&] { return send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

namespace {

bool wait_until(int fd, short events, int64_t deadline_us) {
    // A signal does not restart the wait: it goes on with the time left.
    for (;;) {
        const int64_t left = deadline_us - platform::monotonic_us();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>((left + 999) / 1000));
        if (n == 1) return (p.revents & (events | POLLHUP)) != 0;
        if (n == 0 || errno != EINTR) return false;
    }
}

}  // namespace

bool wait_writable_until(int fd, int64_t deadline_us) { return wait_until(fd, POLLOUT, deadline_us); }

bool wait_readable_until(int fd, int64_t deadline_us) { return wait_until(fd, POLLIN, deadline_us); }

int shutdown_read(int fd) { return shutdown(fd, SHUT_RD); }

int shutdown_write(int fd) { return shutdown(fd, SHUT_WR); }

int duplicate(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 1); }

}  // namespace busxchg::sock
