/*
 * Cuts the byte stream of a descriptor into lines through one fixed buffer, and makes temporary
 * files that have no name. next() takes bytes from the buffer and calls fill() only once all of
 * them are used, so a line may be pieced together from several reads. End, error and stop are
 * remembered, and later calls to fill() read nothing more.
 */
#include "line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ticker.h"

namespace tools {

bool LineReader::fill() {
    if (eof_ || stopped_ || error_ != 0) return false;
    for (;;) {
        if (stop_requested()) {
            stopped_ = true;
            return false;
        }
        // Waits with the stop signals let in; the read then does not block.
        if (!wait_readable(fd_)) continue;
        ssize_t n = read(fd_, buf_, sizeof buf_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            error_ = errno;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        consumed_ += static_cast<unsigned long long>(n);
        return true;
    }
}

LineReader::Result LineReader::next(std::string &line) {
    line.clear();
    for (;;) {
        if (pos_ == end_ && !fill()) {
            if (stopped_) return kStopped;
            if (error_ != 0) return kFailed;
            // Text left before the end of input counts as a line; the following call finds nothing
            // and gives kEnd.
            return line.empty() ? kEnd : kLine;
        }
        const char *start = buf_ + pos_;
        const void *nl = std::memchr(start, '\n', end_ - pos_);
        size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - start) : end_ - pos_;
        // Tested before the append, so line never outgrows the bound: with a bound of 10, 8 bytes
        // held and 3 more are refused.
        if (line.size() + n > max_line_) return kTooLong;
        line.append(start, n);
        pos_ += n;
        if (nl != nullptr) {
            ++pos_;
            return kLine;
        }
    }
}

int make_temporary_file() {
    const char *dir = std::getenv("TMPDIR");
    std::string base = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = base + "/xchg.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // The open descriptor keeps the file alive until it is closed.
    unlink(name.c_str());
    return fd;
}

}  // namespace tools
