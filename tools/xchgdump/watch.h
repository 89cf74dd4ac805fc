// Live watch of the output memories: polls them read-only and prints one
// line per change until SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <string>

#include "busxchg.h"
#include "dump.h"

namespace xchgdump {

constexpr int kWatchDefaultMs = 50;
constexpr int kWatchMinMs = 1;
constexpr int kWatchMaxMs = 10000;

struct WatchOptions {
    int interval_ms = kWatchDefaultMs;
    int protocol = -1;                     // only this protocol; -1 for every one
    ByteSpan bytes{0, BUSXCHG_OUT_MEM_SIZE};  // only these bytes of each output memory
    bool json = false;                     // JSON objects on out instead of text lines
    const char *log_path = nullptr;        // text lines also go to this file
};

// Returns the exit status: 0 after a stop by signal, 2 when a segment or
// the log file cannot be opened.
int run_watch(const WatchOptions &opt, std::FILE *out, std::FILE *err);

}  // namespace xchgdump
