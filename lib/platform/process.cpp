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

// The state letter and the start time of process pid (this one when pid is
// 0), from the stat file of its main thread, /proc/PID/task/PID/stat: the
// same figures as /proc/PID/stat on a kernel, and the kernel's own under a
// user-mode emulator, which makes up /proc/PID/stat for the process it
// runs.  The name in parentheses may hold any character, so the fields are
// counted from the last ')'.
bool read_stat(uint32_t pid, char *state, uint64_t *start) {
    if (pid == 0) pid = static_cast<uint32_t>(getpid());
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/task/%u/stat", static_cast<unsigned>(pid), static_cast<unsigned>(pid));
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
