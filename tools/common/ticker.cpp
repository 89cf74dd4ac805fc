#include "ticker.h"

#include <poll.h>
#include <signal.h>
#include <time.h>

#include "platform/clock_read.h"

namespace tools {

namespace {

volatile sig_atomic_t stop_asked = 0;
extern "C" void on_stop(int) { stop_asked = 1; }

sigset_t waiting;  // the signal mask while a wait lasts

}  // namespace

void catch_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return stop_asked != 0; }

void wait_for_stop(int64_t ns) {
    if (ns < 0) ns = 0;
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ppoll(nullptr, 0, &ts, &waiting);
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ppoll(&p, 1, nullptr, &waiting) > 0;
}

int64_t monotonic_ns() { return busxchg::platform::read_clock_ns(CLOCK_MONOTONIC); }

int64_t wall_us() { return busxchg::platform::read_clock_ns(CLOCK_REALTIME) / 1000; }

Ticker::Ticker(int interval_ms) : period_ns_(static_cast<int64_t>(interval_ms) * 1000000) {
    catch_stop_signals();
    due_ns_ = monotonic_ns() + period_ns_;
}

bool Ticker::next() {
    if (turns_ > 0) {
        // The turn just done: the next one is a period after the one
        // before, or a period from now when this one ran late.
        due_ns_ += period_ns_;
        const int64_t now = monotonic_ns();
        if (due_ns_ < now) due_ns_ = now + period_ns_;
    }
    ++turns_;
    // The stop signals get in at least once a turn, however late it is.
    for (;;) {
        wait_for_stop(due_ns_ - monotonic_ns());
        if (stop_asked) return false;
        if (monotonic_ns() >= due_ns_) return true;
    }
}

}  // namespace tools
