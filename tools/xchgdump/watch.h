// Live watch of the output memories: polls them read-only and prints one
// line per change (of bytes, or of the values of a points file) until
// SIGINT or SIGTERM, a number of changes, or a time without any.
#pragma once

#include <cstdio>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "busxchg.h"
#include "dump.h"

namespace xchgdump {

constexpr int kWatchDefaultMs = 50;
constexpr int kWatchMinMs = 1;
constexpr int kWatchMaxMs = 10000;

// How a line gives its time: raw "(SECONDS.MICROSECONDS)" wall-clock time,
// the form the log and its replay read; ISO 8601 UTC with milliseconds;
// "+SECONDS.MILLISECONDS" since the watch started, or since the line before.
enum class TimeMode { raw, absolute, relative, delta };

// The most changes --count takes, and the longest --timeout.
constexpr long long kWatchMaxCount = INT32_MAX;
constexpr long long kWatchMaxTimeoutMs = INT32_MAX;

struct WatchOptions {
    int interval_ms = kWatchDefaultMs;
    int protocol = -1;                     // only this protocol; -1 for every one
    ByteSpan bytes{0, BUSXCHG_OUT_MEM_SIZE};  // only these bytes of each output memory
    bool json = false;                     // JSON objects on out instead of text lines
    const char *log_path = nullptr;        // text lines also go to this file
    TimeMode time = TimeMode::raw;
    bool time_given = false;               // JSON lines then also carry "time"
    long long count = 0;                   // stop after this many changes; 0: no limit
    long long timeout_ms = 0;              // give up after this long without a change; 0: never
    const char *points_path = nullptr;     // watch the values of these points instead of bytes
    std::vector<std::string> point_names;  // only these points; empty for every one
};

// Returns the exit status: 0 after a stop by signal or the count of
// changes, 1 for a bad points file or a point it lacks, 2 when a segment or
// the log file cannot be opened, 3 when nothing changed within the time-out.
int run_watch(const WatchOptions &opt, std::FILE *out, std::FILE *err);

}  // namespace xchgdump
