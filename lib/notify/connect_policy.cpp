// The connection policy of a sender (see connect_policy.h) and
// intercom_cli_init.
#include "notify/connect_policy.h"

#include <cerrno>

#include "base/connect_budget.h"
#include "base/error.h"
#include "base/messages.h"
#include "busxchg.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "shm/health.h"

using namespace busxchg;

namespace {

// The budget: attempts, and the pause after each failed one.
constexpr int kAttempts = 200;
constexpr long kAttemptPauseUs = 50000;
constexpr long kAttemptWaitUs = 45000;

// How long a connection is tried: the full budget, or one attempt that does
// not wait.
enum class Budget { full, once };

// Destinations a full budget of attempts could not reach, by protocol.  A
// dead, stopped or foreign-owned destination then holds each writer once
// for the ten seconds of the budget, not on every write.
bool unreachable_mark[BUSXCHG_MAX_PROTOCOLS];

bool in_protocols(int protocol) { return protocol >= 0 && protocol < BUSXCHG_MAX_PROTOCOLS; }

// The attempts of one full budget: the default of 200, or as many as fit
// into the time the process chose, on the monotonic clock from the first
// attempt, so that neither the system services' clock nor signals can
// stretch it.
class Attempts {
public:
    Attempts() {
        const int ms = connect_budget_ms();
        deadline_ns_ = ms > 0 ? platform::monotonic_ns() + static_cast<int64_t>(ms) * 1000000 : 0;
    }
    // Whether attempt number made (0 first) is to be made.
    bool another(int made) const {
        if (deadline_ns_ == 0) return made < kAttempts;
        return made == 0 || platform::monotonic_ns() < deadline_ns_;
    }
    // The pause after a failed attempt: 50 ms, cut to what is left of a
    // chosen budget.
    long pause_us() const {
        if (deadline_ns_ == 0) return kAttemptPauseUs;
        const int64_t left_us = (deadline_ns_ - platform::monotonic_ns()) / 1000;
        if (left_us <= 0) return 0;
        return left_us < kAttemptPauseUs ? static_cast<long>(left_us) : kAttemptPauseUs;
    }

private:
    int64_t deadline_ns_;  // 0: the default of 200 attempts
};

// A connected socket, or -1 with errno from the failing call and the
// client's message.  budget_failed tells whether every attempt of a full
// budget failed, as opposed to no socket at all or a single attempt.
int connect_client(int protocol_index, Budget budget, bool *budget_failed) {
    *budget_failed = false;
    int fd = sock::open_stream();
    sock::Address address;
    if (fd >= 0 && !sock::make_address(protocol_index, &address)) {
        sock::close_fd(fd);
        fd = fail_with(ENAMETOOLONG);
    }
    if (fd < 0) {
        KeepErrno keep;
        msg::error_line(msg::kCliSocketFailed);
        return -1;
    }

    if (budget == Budget::full) {
        const Attempts attempts;
        for (int attempt = 0; attempts.another(attempt); ++attempt) {
            if (sock::connect_waiting(fd, address, notify::attempt_wait_us()) == 0) return fd;
            // An attempt that waited for a full backlog has had its pause.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                KeepErrno keep;
                notify::attempt_pause(attempts.pause_us());
            }
        }
        *budget_failed = true;
    } else if (sock::connect_nowait(fd, address) == 0) {
        return fd;
    }
    KeepErrno keep;
    msg::error_line(msg::kCliConnectFailed);
    sock::close_fd(fd);
    return -1;
}

}  // namespace

namespace busxchg::notify {

[[gnu::weak]] void attempt_pause(long us) { sock::sleep_us(us); }

[[gnu::weak]] long attempt_wait_us() { return kAttemptWaitUs; }

int connect_with_budget(int protocol_index) {
    bool budget_failed = false;
    return connect_client(protocol_index, Budget::full, &budget_failed);
}

int connect_for_event(int dst_protocol) {
    const bool marked = unreachable(dst_protocol);
    bool budget_failed = false;
    const int fd = connect_client(dst_protocol, marked ? Budget::once : Budget::full, &budget_failed);
    if (in_protocols(dst_protocol)) {
        if (fd > 0)
            unreachable_mark[dst_protocol] = false;
        else if (budget_failed)
            unreachable_mark[dst_protocol] = true;
        health::set_unreachable(dst_protocol, unreachable_mark[dst_protocol]);
    }
    return fd;
}

bool unreachable(int protocol_index) { return in_protocols(protocol_index) && unreachable_mark[protocol_index]; }

}  // namespace busxchg::notify

extern "C" BUSXCHG_API int intercom_cli_init(int protocol_index) { return notify::connect_with_budget(protocol_index); }
