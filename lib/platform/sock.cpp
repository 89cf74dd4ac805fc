#include "platform/sock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/error.h"
#include "busxchg.h"

namespace busxchg::sock {

namespace {

bool format_address(int protocol_index, Address *out) {
    std::memset(&out->addr, 0, sizeof out->addr);
    out->addr.sun_family = AF_UNIX;
    int n = std::snprintf(out->addr.sun_path, sizeof out->addr.sun_path, BUSXCHG_SOCKET_PATH_FMT,
                          protocol_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out->addr.sun_path) return false;
    out->len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n));
    return true;
}

// The paths of protocols 0..5, formatted on first use: a sender connects
// once per message.
Address cached[BUSXCHG_MAX_PROTOCOLS];
bool cached_ok[BUSXCHG_MAX_PROTOCOLS];

}  // namespace

bool make_address(int protocol_index, Address *out) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return format_address(protocol_index, out);
    if (!cached_ok[protocol_index]) {
        if (!format_address(protocol_index, &cached[protocol_index])) return false;
        cached_ok[protocol_index] = true;
    }
    *out = cached[protocol_index];
    return true;
}

int move_off_zero(int fd) {
    if (fd != 0) return fd < 0 ? -1 : fd;
    int moved = fcntl(0, F_DUPFD, 1);
    close(0);
    return moved;
}

int open_stream() { return move_off_zero(socket(AF_UNIX, SOCK_STREAM, 0)); }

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

int connect_waiting(int fd, const Address &address, long max_wait_us) {
    // A blocking connect waits while the server's backlog is full, but no
    // longer than the send time-out, which is taken off again afterwards.
    timeval limit{max_wait_us / 1000000, static_cast<suseconds_t>(max_wait_us % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return -1;
    const int result = connect_to(fd, address);
    KeepErrno keep;
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return result == 0 ? 0 : -1;
}

int connect_nowait(int fd, const Address &address) {
    // A local connect either completes at once or fails at once when the
    // socket does not block.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    const int result = connect_to(fd, address);
    KeepErrno keep;
    fcntl(fd, F_SETFL, flags);
    return result == 0 ? 0 : -1;
}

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

// Not retried: Linux releases the descriptor even when close is interrupted.
void close_fd(int fd) { close(fd); }

ino_t identity_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

void sleep_us(long us) {
    timespec want{us / 1000000, (us % 1000000) * 1000};
    timespec left{};
    retry_eintr([&] {
        int r = nanosleep(&want, &left);
        if (r < 0) want = left;
        return r;
    });
}

}  // namespace busxchg::sock
