// The beat of a watch: a loop that does its work once every period until
// SIGINT or SIGTERM.  The two signals are let through only while the loop
// waits, so a stop always ends a wait and never cuts a line in half; a turn
// that ran late starts the next period from then, with no burst after it.
#pragma once

#include <cstdint>

namespace tools {

class Ticker {
public:
    // Blocks the stop signals and installs their handler.
    explicit Ticker(int interval_ms);
    Ticker(const Ticker &) = delete;
    Ticker &operator=(const Ticker &) = delete;

    // Waits for the next turn: true when it is due, false once a stop was
    // asked for.
    bool next();

private:
    int64_t period_ns_;
    int64_t due_ns_;
    long turns_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

// CLOCK_REALTIME in microseconds since the epoch, the time of a watch line.
int64_t wall_us();

}  // namespace tools
