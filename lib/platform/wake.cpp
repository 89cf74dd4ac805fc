/*
 * Wakes and identifies processes that share memory. One side makes an eventfd with open_event and
 * passes it by send_with_fd; the side that gets it from recv_with_fd can check it with is_event,
 * then signal it. Waiting for a change of a shared word goes through the futex pair instead.
 * peer_process yields a pid that process_alive can test later.
 */
#include "platform/wake.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/sock.h"

namespace busxchg::wake {

int open_event() { return sock::move_off_zero(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

bool is_event(int fd) {
    char path[64];
    char target[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    // readlink does not terminate its result; the byte held back above leaves room for the zero.
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

void signal_event(int fd) {
    const uint64_t one = 1;
    ssize_t n;
    do n = write(fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
}

void drain_event(int fd) {
    uint64_t count;
    ssize_t n;
    // One read resets the whole counter, so several signals before it count as a single wake-up.
    do n = read(fd, &count, sizeof count);
    while (n < 0 && errno == EINTR);
}

namespace {

constexpr long futex_call() {
#if defined(SYS_futex_time64)
    if constexpr (sizeof(time_t) > sizeof(long)) return SYS_futex_time64;
#endif
#if defined(SYS_futex)
    return SYS_futex;
#else
    return SYS_futex_time64;
#endif
}

}  // namespace

void futex_wait_until(uint32_t *word, uint32_t expected, int64_t deadline_us) {
    const int64_t left = deadline_us - platform::monotonic_us();
    if (left <= 0) return;
    // A relative timeout in the ABI's own struct timespec: the plain futex
    // call reads the long-sized one; a 32-bit build with a 64-bit time_t
    // needs the call that reads the 64-bit one (the zeroed padding beside
    // its tv_nsec is what that call expects).
    timespec t{};
    t.tv_sec = static_cast<time_t>(left / 1000000);
    // With 2500000 us left, t becomes 2 s and 500000000 ns.
    t.tv_nsec = static_cast<long>(left % 1000000) * 1000;
    // The kernel sleeps only if the word still equals expected, so a change made just before the
    // call is not missed. FUTEX_WAIT goes without the private flag because waiter and waker may be
    // different processes.
    syscall(futex_call(), word, FUTEX_WAIT, expected, &t, nullptr, 0);
}

void futex_wake_all(uint32_t *word) { syscall(futex_call(), word, FUTEX_WAKE, 0x7fffffff, nullptr, nullptr, 0); }

ssize_t send_with_fd(int sock, const void *data, size_t len, int fd) {
    iovec iov{const_cast<void *>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do n = sendmsg(sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t recv_with_fd(int sock, void *data, size_t len, int *fd) {
    *fd = -1;
    iovec iov{data, len};
    // Room for more than the one descriptor wanted, so that extra ones arrive here and can be
    // closed instead of staying open unnoticed.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do n = recvmsg(sock, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The header's length is taken off first: two descriptors leave 8 bytes of data, hence 2.
        const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < fds; ++i) {
            int got;
            std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
            if (*fd < 0)
                *fd = sock::move_off_zero(got);
            else
                close(got);
        }
    }
    return n;
}

int peer_process(int sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    // A pid of 0 means no process is known, and process_alive answers false for it.
    return cred.pid > 0 ? cred.pid : 0;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Signal 0 only tests for existence; EPERM still proves the process is there. Zero and negative
// pids would address process groups.
bool process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace busxchg::wake
