// Kept connections to destinations that serve the persistent path.  A
// connection is made without waiting; it is used once the server confirmed
// that it took it into a slot and closed the last per-message connection
// (so one writer's events arrive in the order sent), and dropped on the
// first send that fails or is short, so a message is always delivered
// whole on one road or the other.
#include "writer/persistent_client.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "busxchg.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "shm/segment.h"
#include "wire/event.h"
#include "wire/persistent.h"
#include "writer/delivery_count.h"
#include "writer/update_queue.h"

using namespace busxchg;

namespace {

enum class State { none, waiting, taken, failed };

struct Link {
    int fd;  // 0: none
    State state;
    int behind;  // the last per-message connection, until the server closed it; 0 none
};

Link links[BUSXCHG_MAX_PROTOCOLS];

bool no_room() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Brings the link to dst as far as it goes without waiting: it makes the
// connection, or takes the server's confirmation.  A link that cannot go on
// (the destination withdrew its announcement, refused, ended, or is no
// server of this channel) is failed; one not connected yet, none.
void advance(int dst, Link &l) {
    if (!wire::advertised(proto_mem(dst))) {
        l.state = l.fd > 0 ? State::failed : State::none;
        return;
    }
    if (l.state == State::none) {
        const int fd = sock::connect_nonblocking(dst, sock::Path::persistent);
        if (fd <= 0) return;  // not served, or its backlog full: the per-message road
        l = Link{fd, State::waiting, l.behind};
    }
    if (l.state == State::waiting) {
        char c = 0;
        const ssize_t n = sock::read_nowait(l.fd, &c, 1);
        if (n == 1 && c == wire::kTaken)
            l.state = State::taken;
        else if (!(n < 0 && no_room()))
            l.state = State::failed;
    }
}

// Sends the message whole before the deadline: a full connection (the
// receiver is slow or stopped) is waited for as the per-message road waits
// for a full backlog, at most kAttempts times one attempt's wait by
// default.  Sending it the per-message way at once instead would let it
// overtake the messages still in the connection.
bool send_whole(int fd, const uint8_t *msg, size_t size, const notify::Deadline &deadline) {
    ssize_t n = sock::send_nowait(fd, msg, size);
    bool full = n < 0 && no_room();  // taken at once: the waits below change errno
    for (int wait = 0; full && (!deadline.counted || wait < notify::kAttempts); ++wait) {
        const int64_t until = std::min(platform::monotonic_us() + notify::attempt_wait_us(), deadline.at_us);
        if (sock::wait_writable_until(fd, until)) {
            n = sock::send_nowait(fd, msg, size);
            full = n < 0 && no_room();
        } else if (platform::monotonic_us() >= deadline.at_us) {
            break;
        }
    }
    return n == static_cast<ssize_t>(size);
}

// The newest queued ranges (at most 256) as one event on the link, built
// from the queue without taking anything: should the send fail, the
// per-message road sends the same ranges.  The number of ids sent, or 0.
int send_event(const Link &l, int32_t bit_offset, int32_t bit_size, const notify::Deadline &deadline) {
    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
    int count = 0;
    for (notify::QueueNode *node = notify::update_queue.queued; node != nullptr && count < BUSXCHG_EVENT_MAX_IDS;
         node = node->next)
        wire::store_id(msg, count++, node->index);
    const size_t size = wire::finish_event(msg, count, bit_offset, bit_size);
    return send_whole(l.fd, msg, size, deadline) ? count : 0;
}

void close_link(Link &l) {
    if (l.fd > 0) sock::close_fd(l.fd);
    l = Link{0, State::none, l.behind};
}

// Whether the server has closed the per-message connection kept behind
// the link (what went the per-message way has been read), or there is
// none.  A server that is reading it is waited for before the deadline, as
// for room in a full connection (unless wait_for_it is false: one look);
// false when it has not closed it by then.
bool nothing_behind(Link &l, const notify::Deadline &deadline, bool wait_for_it) {
    if (l.behind <= 0) return true;
    for (int wait = 0;; ++wait) {
        char c;
        if (!(sock::read_nowait(l.behind, &c, 1) < 0 && no_room())) break;
        if (!wait_for_it || (deadline.counted && wait >= notify::kAttempts)) return false;
        const int64_t until = std::min(platform::monotonic_us() + notify::attempt_wait_us(), deadline.at_us);
        if (!sock::wait_readable_until(l.behind, until) && platform::monotonic_us() >= deadline.at_us) return false;
    }
    sock::close_fd(l.behind);
    l.behind = 0;
    return true;
}

}  // namespace

namespace busxchg::notify {

bool send_on_persistent(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return false;
    Link &l = links[dst_protocol];
    advance(dst_protocol, l);
    // A destination that did not read it within a whole budget (it has
    // stopped) costs no more waits: the link is given up, and the events
    // go the per-message way, which holds a writer once for a destination
    // that does not answer.
    if (l.state == State::taken) {
        const bool wait = !unreachable(dst_protocol);
        if (!nothing_behind(l, deadline, wait)) {
            if (wait) close_link(l);
            return false;
        }
    }
    const int count = l.state == State::taken ? send_event(l, bit_offset, bit_size, deadline) : 0;
    // Gone, closed for idleness, or full until the deadline: a part that
    // went out is cut off by the close, so the receiver drops it as
    // truncated, and the per-message road sends and counts the event.
    if (l.state == State::failed || (l.state == State::taken && count == 0)) close_link(l);
    if (count == 0) return false;
    health::delivered(dst_protocol, count, 0);
    for (int i = 0; i < count; ++i) sent(dst_protocol, take_queued());
    return true;
}

bool keep_behind_persistent(int dst_protocol, int fd) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS || !wire::advertised(proto_mem(dst_protocol)))
        return false;
    Link &l = links[dst_protocol];
    if (sock::shutdown_write(fd) != 0) return false;
    if (l.behind > 0) sock::close_fd(l.behind);
    l.behind = fd;
    return true;
}

}  // namespace busxchg::notify
