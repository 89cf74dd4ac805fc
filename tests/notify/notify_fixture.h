// Helpers for the notification tests: one pass of a protocol process's wait
// loop around the real server, and a way to make descriptor allocation fail.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "busxchg.h"

namespace bxtest {

// One pass of the wait loop: the server's descriptors into a fresh set, a
// wait of at most timeout_ms, then intercom_svr_chk_fd.  The select result.
inline int serve_once(int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    intercom_svr_setup_fd(&set, &max_fd);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(max_fd + 1, &set, nullptr, nullptr, &tv);
    if (r > 0) intercom_svr_chk_fd(&set);
    return r;
}

// Runs wait-loop passes until done() holds or timeout_ms have passed.
inline bool serve_until(const std::function<bool()> &done, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        serve_once(static_cast<int>(left.count()));
    }
    return true;
}

// True when fd has input (or end of stream) within timeout_ms.
inline bool readable_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// True when fd is an open descriptor of this process.
inline bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

inline bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// While alive, this process can open no further descriptor (EMFILE): the
// soft descriptor limit is lowered to the lowest free descriptor number.
class NoNewDescriptors {
public:
    NoNewDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int probe = open("/dev/null", O_RDONLY);
        close(probe);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(probe);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoNewDescriptors(const NoNewDescriptors &) = delete;
    NoNewDescriptors &operator=(const NoNewDescriptors &) = delete;

private:
    rlimit saved_{};
};

}  // namespace bxtest
