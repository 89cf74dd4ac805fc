// Kept connections to destinations that serve the persistent path.  A
// connection is made without waiting; it is used once the server confirmed
// that it took it into a slot and closed the last per-message connection
// (so one writer's events arrive in the order sent), and dropped on the
// first send that fails or is short, so a message is always delivered
// whole on one road or the other.
#include "writer/persistent_client.h"

#include <sys/types.h>

#include <cerrno>

#include "busxchg.h"
#include "platform/sock.h"
#include "shm/segment.h"
#include "wire/event.h"
#include "wire/persistent.h"
#include "writer/behind.h"
#include "writer/delivery_count.h"
#include "writer/update_queue.h"

using namespace busxchg;

namespace {

enum class State { none, waiting, taken, failed };

struct Link {
    int fd;  // 0: none
    State state;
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
        l = Link{fd, State::waiting};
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
    for (int wait = 0; full && notify::may_wait(deadline, wait); ++wait) {
        if (sock::wait_writable_until(fd, notify::wait_end_us(deadline))) {
            n = sock::send_nowait(fd, msg, size);
            full = n < 0 && no_room();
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
    l = Link{0, State::none};
}

}  // namespace

namespace busxchg::notify {

bool send_on_persistent(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return false;
    Link &l = links[dst_protocol];
    advance(dst_protocol, l);
    // What this writer sent the per-message way is read first.
    if (l.state == State::taken && !nothing_behind(dst_protocol, deadline)) return false;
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

}  // namespace busxchg::notify
