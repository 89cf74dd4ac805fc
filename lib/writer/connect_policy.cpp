// The connection policy of a sender (see connect_policy.h) and
// intercom_cli_init.
#include "writer/connect_policy.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/error.h"
#include "base/messages.h"
#include "base/seam.h"
#include "busxchg.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "writer/connect_budget.h"
#include "writer/delivery_count.h"

using namespace busxchg;

namespace {

// The budget: attempts, and the pause after each failed one.  All of them
// together are a deadline on the monotonic clock, so that signals, which
// interrupt the waits, cannot stretch it.
constexpr long kAttemptPauseUs = 50000;
constexpr long kAttemptWaitUs = kAttemptPauseUs;
constexpr int64_t kBudgetUs = int64_t{notify::kAttempts} * kAttemptPauseUs;

// How long a connection is tried: the full budget, or one attempt that does
// not wait.
enum class Budget { full, once };

// Destinations a full budget of attempts could not reach, by protocol.  A
// dead, stopped or foreign-owned destination then holds each writer once
// for the ten seconds of the budget, not on every write.
bool unreachable_mark[BUSXCHG_MAX_PROTOCOLS];

bool in_protocols(int protocol) { return protocol >= 0 && protocol < BUSXCHG_MAX_PROTOCOLS; }

bool backlog_full() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The attempts after a first one that failed, on the now blocking socket:
// the default of 200, or as many as fit into the time the process chose,
// until the event's deadline on the monotonic clock, so that neither the
// system services' clock nor signals can stretch it.  0 once connected,
// else -1 with errno from the last attempt.  One against a full backlog
// waits (for the time of one pause at most, never past the deadline)
// instead of pausing after it.
int attempts_after_first(int fd, const sock::Address &address, bool first_waits, const notify::Deadline &deadline) {
    bool waits = first_waits;
    for (int attempt = 1;; ++attempt) {
        if (waits) {
            if (sock::connect_until(fd, address, notify::wait_end_us(deadline)) == 0) return 0;
        }
        const int64_t left = deadline.at_us - platform::monotonic_us();
        if (left <= 0) return -1;
        if (!backlog_full()) {
            KeepErrno keep;
            notify::attempt_pause(static_cast<long>(std::min<int64_t>(kAttemptPauseUs, left)));
        }
        if (!notify::may_wait(deadline, attempt)) return -1;
        waits = true;
    }
}

// A connected socket, or -1 with errno from the failing call and the
// client's message.  budget_failed tells whether every attempt of a full
// budget failed, as opposed to no socket at all or a single attempt.
int connect_client(int protocol_index, Budget budget, const notify::Deadline &deadline, bool *budget_failed) {
    *budget_failed = false;
    int fd = sock::open_client();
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

    // The first attempt does not wait: a local connect completes at once
    // when the server's backlog has room, which is the usual case.  The
    // client's socket is plain and blocking once connected.
    if (sock::connect_nowait(fd, address) == 0) {
        if (sock::set_blocking(fd) == 0) return fd;
    } else {
        const int error = errno;
        if (sock::set_blocking(fd) == 0) {
            errno = error;
            if (budget == Budget::full) {
                if (attempts_after_first(fd, address, backlog_full(), deadline) == 0) return fd;
                *budget_failed = true;
            }
        }
    }
    KeepErrno keep;
    msg::error_line(msg::kCliConnectFailed);
    sock::close_fd(fd);
    return -1;
}

}  // namespace

namespace busxchg::notify {

BUSXCHG_SEAM void attempt_pause(long us) { sock::sleep_us(us); }

BUSXCHG_SEAM long attempt_wait_us() { return kAttemptWaitUs; }

Deadline event_deadline() {
    const int chosen_ms = connect_budget_ms();
    const int64_t budget_us = chosen_ms > 0 ? int64_t{chosen_ms} * 1000 : kBudgetUs;
    return Deadline{platform::monotonic_us() + budget_us, chosen_ms == 0};
}

bool may_wait(const Deadline &deadline, int waits) {
    return (!deadline.counted || waits < kAttempts) && platform::monotonic_us() < deadline.at_us;
}

int64_t wait_end_us(const Deadline &deadline) {
    return std::min(platform::monotonic_us() + attempt_wait_us(), deadline.at_us);
}

int connect_with_budget(int protocol_index) {
    bool budget_failed = false;
    return connect_client(protocol_index, Budget::full, event_deadline(), &budget_failed);
}

int connect_for_event(int dst_protocol, const Deadline &deadline) {
    const bool marked = unreachable(dst_protocol);
    bool budget_failed = false;
    const int fd = connect_client(dst_protocol, marked ? Budget::once : Budget::full, deadline, &budget_failed);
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
