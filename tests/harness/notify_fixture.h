// Helpers for the notification tests: descriptor checks and a way to make
// descriptor allocation fail.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "harness.h"

namespace bxtest {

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
