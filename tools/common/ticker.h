// The beat of a watch: a loop that does its work once every period until
// SIGINT or SIGTERM.  The two signals are let through only while the loop
// waits, so a stop always ends a wait and never cuts a line in half; a turn
// that ran late starts the next period from then, with no burst after it.
#pragma once

#include <cstdint>

namespace tools {

// Catches SIGINT and SIGTERM as a request to stop and blocks them; they get
// in only while wait_for_stop waits, so one that comes between a look at
// stop_requested and a wait ends the wait instead of being missed.
void catch_stop_signals();
bool stop_requested();
// Waits ns nanoseconds at most, or until a stop signal; catch_stop_signals
// first.
void wait_for_stop(int64_t ns);
// Waits until fd is readable (or at its end) or a stop signal comes; true
// when fd is readable.  catch_stop_signals first.
bool wait_readable(int fd);

class Ticker {
public:
    // Catches the stop signals (catch_stop_signals).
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
