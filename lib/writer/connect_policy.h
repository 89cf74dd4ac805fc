// The connection policy of a sender: how long a connection to a protocol's
// server is tried, and which destinations get one attempt only.  A
// destination that is not listening yet is given a budget of about ten
// seconds (200 attempts, 50 ms apart); so is one that has stopped accepting
// connections, instead of holding the sender for as long as it is stopped.
// The budget is a deadline on the monotonic clock: signals that interrupt
// the waits do not stretch it, the attempts are cut off when it has passed.
// A destination that a full budget could not reach is marked unreachable:
// its later range events get one attempt that does not wait, until a
// connection to it succeeds again.
#pragma once

#include <cstdint>

namespace busxchg::notify {

// The most attempts, or waits for room, of one budget by default.
inline constexpr int kAttempts = 200;

// The budget of one range event, on every road: a time on the monotonic
// clock (platform::monotonic_us) and, for the default budget, the bound of
// kAttempts on the attempts or waits of each road.  Every wait for the
// event ends by it, a fallback to the per-message road included.
struct Deadline {
    int64_t at_us;
    bool counted;  // the default budget: at most kAttempts
};

// The deadline of an event that starts now: the chosen budget
// (busxchg_set_connect_budget_ms, BUSXCHG_CONNECT_BUDGET_MS) or ten seconds.
Deadline event_deadline();

// Whether an event may wait once more after `waits` waits or attempts: its
// deadline has not passed, and the default budget has fewer than
// kAttempts behind it.
bool may_wait(const Deadline &deadline, int waits);

// When the event's next wait ends: one attempt's wait (attempt_wait_us)
// from now, the deadline at the latest.
int64_t wait_end_us(const Deadline &deadline);

// intercom_cli_init: a connected plain blocking socket after at most the
// full budget, or -1 with errno from the failing call and the client's
// message.
int connect_with_budget(int protocol_index);

// The connection for a range event to dst_protocol: attempts until the
// event's deadline, or one attempt that does not wait while the destination
// is marked unreachable (the first attempt is made even when the deadline
// has passed).  Updates the mark: set when the attempts until the deadline
// failed, cleared by a success.  A connected socket, or -1 (0 never) with
// the client's message.
int connect_for_event(int dst_protocol, const Deadline &deadline);

// Whether this process has marked protocol_index unreachable (a full budget
// failed and no connection succeeded since); false outside 0..5.
bool unreachable(int protocol_index);

// What a test program may replace by defining its own (the library's are
// weak): the pause between two attempts (50 ms asked, less when the
// budget's deadline is nearer), and how long one attempt may wait for a
// full backlog or a full persistent connection for room (the 50 ms of one
// pause, which it takes instead).
void attempt_pause(long us);
long attempt_wait_us();

}  // namespace busxchg::notify
