// Kept connections to destinations that serve the persistent path.  A
// connection is made without waiting; it is used once the server confirmed
// that it took it into a slot, and dropped on the first send that fails or
// is short, so a message is always delivered whole on one road or the
// other.
#include "notify/persistent_client.h"

#include <sys/types.h>

#include <cerrno>

#include "busxchg.h"
#include "notify/connect_policy.h"
#include "notify/event_message.h"
#include "notify/persistent.h"
#include "notify/update_queue.h"
#include "notify/wire.h"
#include "platform/stream_link.h"
#include "shm/segment.h"

using namespace busxchg;

namespace {

// A connection that is full waits for room as the per-message road waits for
// a full backlog: at most this many waits of one attempt each.  Sending the
// message the per-message way instead would let it overtake the ones still
// in the connection.
constexpr int kFullWaits = 200;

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

// Whether the link to dst can take a message now; makes the connection or
// takes the server's confirmation when it can do so without waiting.
bool ready(int dst, Link &l) {
    if (!notify::advertised(proto_mem(dst))) {
        if (l.fd > 0) close_link(l);
        return false;
    }
    if (l.state == State::none) {
        sock::Address address;
        if (!sock::make_persistent_address(dst, &address)) return false;
        const int fd = sock::connect_nonblocking(address);
        if (fd <= 0) return false;  // not served, or its backlog full: the per-message road
        l = Link{fd, State::waiting};
    }
    if (l.state == State::waiting) {
        char c = 0;
        const ssize_t n = sock::read_nowait(l.fd, &c, 1);
        if (n == 1 && c == notify::kTaken) {
            l.state = State::taken;
        } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            close_link(l);  // refused, ended, or not a server of this channel
            return false;
        } else {
            return false;  // not taken into a slot yet
        }
    }
    return true;
}

}  // namespace

namespace busxchg::notify {

bool send_on_persistent(int dst_protocol, int32_t bit_offset, int32_t bit_size) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return false;
    Link &l = links[dst_protocol];
    if (!ready(dst_protocol, l)) return false;

    // The message is built from the queue without taking anything: should
    // the send fail, the per-message road sends the same ranges.
    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
    int count = 0;
    for (QueueNode *node = update_queue.queued; node != nullptr && count < BUSXCHG_EVENT_MAX_IDS;
         node = node->next) {
        wire::store_i32(msg + BUSXCHG_EVENT_OFF_IDS + 4 * count, static_cast<int32_t>(node->index));
        ++count;
    }
    const size_t size = finish_event(msg, count, bit_offset, bit_size);
    ssize_t n = sock::send_nowait(l.fd, msg, size);
    for (int wait = 0; wait < kFullWaits && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); ++wait)
        if (sock::wait_writable(l.fd, attempt_wait_us())) n = sock::send_nowait(l.fd, msg, size);
    if (n != static_cast<ssize_t>(size)) {
        // Gone, closed for idleness, or full for the whole budget.  A part
        // that went out is cut off by the close, so the receiver drops it
        // as truncated.
        close_link(l);
        return false;
    }
    for (int i = 0; i < count; ++i) sent(dst_protocol, take_queued());
    return true;
}

void drop_persistent(int dst_protocol) {
    if (dst_protocol >= 0 && dst_protocol < BUSXCHG_MAX_PROTOCOLS) close_link(links[dst_protocol]);
}

}  // namespace busxchg::notify
