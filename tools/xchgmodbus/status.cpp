// The status file: written whole by the server, read by --status.
#include "status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace xchgmodbus {

namespace {

constexpr char kFile[] = "status";
constexpr char kTemporary[] = "status.new";
constexpr size_t kMaxStatusBytes = 4096;

// Each code here indexes Counters::exceptions, which has 12 slots, so a code added to this list
// must stay below 12. Each one yields a line such as "exceptions_11 0".
const int kCodes[] = {1, 2, 3, 4, 11};

std::string why_unsafe(const struct stat &st) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may write to it";
    return {};
}

}  // namespace

std::string StatusFile::open(const std::string &dir) {
    if (dir.empty()) return "no run directory";
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::strerror(errno);
    // EEXIST above also covers a plain file or a link of that name. The descriptor opened here is
    // what gets checked and later used, so renaming or replacing the path afterwards does not
    // redirect the writes.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    struct stat st;
    std::string why = fstat(fd, &st) != 0 ? std::strerror(errno) : why_unsafe(st);
    if (!why.empty()) {
        ::close(fd);
        return why;
    }
    // The old directory is let go after the new one has passed, so a failed open leaves the
    // previous one in use.
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = fd;
    return {};
}

bool StatusFile::write(const Counters &c, int protocol, const std::string &listen) {
    if (dir_fd_ < 0) return false;
    std::string text = "pid " + std::to_string(getpid()) + "\nprotocol " + std::to_string(protocol) + "\nlisten " +
                       listen + "\nclients " + std::to_string(c.clients) + "\nclients_accepted " +
                       std::to_string(c.accepted) + "\nclients_refused " + std::to_string(c.refused) +
                       "\nclosed_malformed " + std::to_string(c.malformed) + "\nclosed_timeout " +
                       std::to_string(c.timed_out) + "\nrequests " + std::to_string(c.requests) + "\n";
    for (int code : kCodes) text += "exceptions_" + std::to_string(code) + " " + std::to_string(c.exceptions[code]) + "\n";
    ::unlinkat(dir_fd_, kTemporary, 0);
    // O_EXCL fails if the name exists, which is why a temporary file left by an interrupted write
    // is unlinked first.
    const int fd = ::openat(dir_fd_, kTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The umask may have narrowed the mode given to openat, so fchmod sets 0644 again for readers
    // under other users. A short write counts as a failure and keeps the old status file in place.
    bool ok = fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that it runs even when the write has failed.
    ok = ::close(fd) == 0 && ok;
    return ok && ::renameat(dir_fd_, kTemporary, dir_fd_, kFile) == 0;
}

void StatusFile::remove() {
    if (dir_fd_ >= 0) ::unlinkat(dir_fd_, kFile, 0);
}

StatusFile::~StatusFile() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

int print_status(const std::string &dir) {
    const std::string path = dir + "/" + kFile;
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO; the S_ISREG test below then
    // turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            std::printf("xchgmodbus: not running (no %s)\n", path.c_str());
            return 3;
        }
        std::fprintf(stderr, "xchgmodbus: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    struct stat st;
    char text[kMaxStatusBytes + 1];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, kMaxStatusBytes);
    ::close(fd);
    if (n < 0) {
        std::fprintf(stderr, "xchgmodbus: cannot read %s\n", path.c_str());
        return 2;
    }
    text[n] = '\0';
    long pid = 0;
    // Signal 0 delivers nothing and just tests for the process. EPERM means that it exists under
    // another user, so ESRCH alone counts as not running.
    if (std::sscanf(text, "pid %ld", &pid) != 1 || pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
        std::printf("xchgmodbus: not running (%s is left from process %ld)\n", path.c_str(), pid);
        return 3;
    }
    std::fwrite(text, 1, static_cast<size_t>(n), stdout);
    return 0;
}

}  // namespace xchgmodbus
