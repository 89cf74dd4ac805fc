#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace busxchg::platform {

int process_id() { return static_cast<int>(getpid()); }

namespace {

// The state letter and the start time from /proc/PID/stat ("self" when pid
// is 0).  The name in parentheses may hold any character, so the fields are
// counted from the last ')'.
bool read_stat(uint32_t pid, char *state, uint64_t *start) {
    char path[40];
    if (pid == 0)
        std::snprintf(path, sizeof path, "/proc/self/stat");
    else
        std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ') return false;
    p += 2;
    *state = *p;
    // Field 3 is the state; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
    }
    char *end = nullptr;
    errno = 0;
    *start = std::strtoull(p, &end, 10);
    return errno == 0 && end != p;
}

}  // namespace

bool own_identity(ProcessIdentity *out) {
    char state;
    uint64_t start;
    if (!read_stat(0, &state, &start)) return false;
    out->pid = static_cast<uint32_t>(getpid());
    out->start = start;
    return true;
}

bool still_running(const ProcessIdentity &who) {
    char state;
    uint64_t start;
    if (who.pid == 0 || !read_stat(who.pid, &state, &start)) return false;
    return start == who.start && state != 'Z' && state != 'X';
}

}  // namespace busxchg::platform
