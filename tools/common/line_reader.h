// Lines from a descriptor that may be a pipe: each read waits with the stop
// signals let in (ticker.h), so SIGINT or SIGTERM ends a tool at any time,
// also while a pipe is silent, and a line longer than the bound is refused
// without reading on.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

class LineReader {
public:
    enum Result { kLine, kEnd, kTooLong, kFailed, kStopped };

    // Reads fd from where it stands; lines of at most max_line bytes.
    // catch_stop_signals first, for kStopped.
    LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

    // One line without its newline.  kFailed sets error (errno).  The last
    // line of an input without a final newline is a line.
    Result next(std::string &line);

    int error() const { return error_; }
    // The bytes taken from the descriptor so far.
    unsigned long long consumed() const { return consumed_; }

private:
    bool fill();  // false at the end, on an error or a stop

    int fd_;
    size_t max_line_;
    char buf_[65536];
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false, stopped_ = false;
    int error_ = 0;
    unsigned long long consumed_ = 0;
};

// An unnamed temporary file in $TMPDIR (else /tmp), open for reading and
// writing; -1 with errno set when it cannot be made.
int make_temporary_file();

}  // namespace tools
