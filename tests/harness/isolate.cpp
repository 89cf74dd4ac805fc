/*
 * Moves the calling process into private IPC and mount namespaces, then covers /var/tmp with an
 * empty tmpfs. A failed unshare or mount ends the call with its reason, and steps already done are
 * not undone.
 */
#include "isolate.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bxtest {

namespace {

bool write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

std::string isolate() {
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0) {
        int first = errno;
        // Read before the next unshare: in a new user namespace without a map, both ids read as
        // the overflow id.
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWIPC | CLONE_NEWNS) != 0)
            return std::string("cannot enter private IPC and mount namespaces: ") + std::strerror(first) +
                   " (and with a user namespace: " + std::strerror(errno) + ")";
        // An unprivileged process may write gid_map only after denying setgroups. Uid 1000 gives
        // the map "0 1000 1": root inside, the same user outside.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // With shared propagation the tmpfs below would also appear in the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
        return std::string("cannot mount a private tmpfs on /var/tmp: ") + std::strerror(errno);
    return {};
}

}  // namespace bxtest
