// The line of the watch for one change, as it is printed and logged, and
// its parser for the replay of a log.
//
//   (1766085998.123456) 1 0..3 write 02 00 00 00 | range 0 key 100 mode 2 | timeout -
//
// time (wall clock, seconds and microseconds), protocol, first..last byte
// of its output memory, kind, the new values of those bytes in hex, then,
// after " | ", the ranges the bytes fall in and their time-out state, which
// the parser does not need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// Kinds of change.  A span holds bytes of one kind.
enum class ChangeKind {
    kWrite,     // "write": values changed, with fresh time stamps
    kTouch,     // "touch": fresh time stamps, the values as they were (a rewrite)
    kTouchSet,  // "touch=N": touch_state set to N (decimal), with fresh time stamps
    kFallback,  // "fallback": values replaced by their fallback, time stamps unchanged
    kSet,       // "set": values changed without a time stamp (the owner's own store)
};

struct ChangeLine {
    int64_t time_us = 0;  // wall-clock microseconds
    int protocol = 0;
    int first = 0, last = 0;
    ChangeKind kind = ChangeKind::kWrite;
    int touch = 0;  // for kTouchSet
    std::vector<uint8_t> bytes;  // last - first + 1 values
};

// The part of the line up to the bytes (no " | " and no newline).
std::string format_change_head(const ChangeLine &line);

// Parses a line of the log.  False with why set when it is not one.
bool parse_change_line(const std::string &text, ChangeLine &line, std::string &why);

const char *kind_name(ChangeKind kind);

}  // namespace tools
