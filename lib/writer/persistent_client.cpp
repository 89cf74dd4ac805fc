// Kept connections to destinations that serve the persistent path.  A
// connection is made without waiting; it is used once the server confirmed
// that it took it into a slot, and dropped on the first send that fails or
// is short, so a message is always delivered whole on one road or the
// other.
#include "writer/persistent_client.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "busxchg.h"
#include "platform/clock.h"
#include "platform/stream_link.h"
#include "shm/segment.h"
#include "wire/event.h"
#include "wire/persistent.h"
#include "writer/delivery_count.h"
#include "writer/update_queue.h"

using namespace busxchg;

namespace {

enum class State { none, waiting, taken };

struct Link {
    int fd;  // 0: none
    State state;
};

Link links[BUSXCHG_MAX_PROTOCOLS];

void close_link(Link &l) {
    if (l.fd > 0) sock::close_fd(l.fd);
    l = Link{0, State::none};
}

bool no_room() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The state the link to dst reaches without waiting: it makes the
// connection, or takes the server's confirmation.  A link that cannot go on
// (the destination withdrew its advertisement, refused, ended, or is no
// server of this channel) is left closed.
State advance(int dst, Link &l) {
    if (!wire::advertised(proto_mem(dst))) return State::none;
    if (l.state == State::none) {
        sock::Address address;
        if (!sock::make_address(dst, &address, sock::Path::persistent)) return State::none;
        const int fd = sock::connect_nonblocking(address);
        if (fd <= 0) return State::none;  // not served, or its backlog full: the per-message road
        l = Link{fd, State::waiting};
    }
    if (l.state == State::waiting) {
        char c = 0;
        const ssize_t n = sock::read_nowait(l.fd, &c, 1);
        if (n == 1 && c == wire::kTaken) return State::taken;
        return n < 0 && no_room() ? State::waiting : State::none;
    }
    return l.state;
}

// Sends the message whole before the deadline: a full connection (the
// receiver is slow or stopped) is waited for as the per-message road waits
// for a full backlog, at most kAttempts times one attempt's wait by
// default.  Sending it the per-message way at once instead would let it
// overtake the messages still in the connection.
bool send_whole(int fd, const uint8_t *msg, size_t size, const notify::Deadline &deadline) {
    ssize_t n = sock::send_nowait(fd, msg, size);
    for (int wait = 0; n < 0 && no_room() && (!deadline.counted || wait < notify::kAttempts); ++wait) {
        const int64_t until = std::min(platform::monotonic_us() + notify::attempt_wait_us(), deadline.at_us);
        if (sock::wait_writable_until(fd, until)) n = sock::send_nowait(fd, msg, size);
        else if (platform::monotonic_us() >= deadline.at_us) break;
    }
    return n == static_cast<ssize_t>(size);
}

}  // namespace

namespace busxchg::notify {

bool send_on_persistent(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return false;
    Link &l = links[dst_protocol];
    const State state = advance(dst_protocol, l);
    if (state != State::taken) {
        if (state == State::none) close_link(l);
        else l.state = state;
        return false;
    }
    l.state = state;

    // The message is built from the queue without taking anything: should
    // the send fail, the per-message road sends the same ranges.
    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
    int count = 0;
    for (QueueNode *node = update_queue.queued; node != nullptr && count < BUSXCHG_EVENT_MAX_IDS;
         node = node->next)
        wire::store_id(msg, count++, node->index);
    const size_t size = wire::finish_event(msg, count, bit_offset, bit_size);
    if (!send_whole(l.fd, msg, size, deadline)) {
        // Gone, closed for idleness, or full until the deadline.  A part
        // that went out is cut off by the close, so the receiver drops it
        // as truncated; the per-message road counts the event.
        close_link(l);
        return false;
    }
    health::delivered(dst_protocol, count, 0);
    for (int i = 0; i < count; ++i) sent(dst_protocol, take_queued());
    return true;
}

void drop_persistent(int dst_protocol) {
    if (dst_protocol >= 0 && dst_protocol < BUSXCHG_MAX_PROTOCOLS) close_link(links[dst_protocol]);
}

}  // namespace busxchg::notify
