// Reading range events on the receiving side, for the on_readable function
// of a protocol process.  Nothing from the sender is trusted and nothing
// waits for it: each call reads only what the connection already holds,
// keeps a partly received message for the next call, and closes a
// connection that sends anything malformed or leaves its message incomplete
// for BUSXCHG_RECV_INCOMPLETE_MS.  On a connection of the per-message road
// a call never reads past the message the header announces; on a
// persistent one it reads everything waiting, up to the slot's buffer, in
// one recv, and hands the messages in it on one per call before it asks
// the connection again.
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/ms_time.h"
#include "busxchg.h"
#include "owner/partials.h"
#include "owner/read_ahead.h"
#include "owner/receive_count.h"
#include "owner/ring.h"
#include "owner/slots.h"
#include "platform/sock.h"
#include "wire/event.h"

using namespace busxchg;

namespace {

// Closes the connection and fails with error.
int close_and_fail(int *client_fd, int error) {
    health::closed(error);
    notify::close_connection(client_fd);
    return fail_with(error);
}

// Hands on the whole message msg of size bytes.
int hand_on(int *client_fd, const uint8_t *msg, size_t size, IntercomRangeEvent *event) {
    const int ids = intercom_decode_range_event(msg, size, event);
    if (ids < 0) return close_and_fail(client_fd, EBADMSG);
    health::received(wire::announced_count(msg) - ids);
    if (ids == 0) return fail_with(EAGAIN);  // no id worth handing on; the connection stays open
    return ids;
}

// The persistent road: the next whole message in the buffer; when there
// is none, one recv of everything waiting behind what is kept.
int recv_read_ahead(int *client_fd, notify::ReadAhead &b, IntercomRangeEvent *event) {
    for (bool asked = false;; asked = true) {
        const size_t have = b.end - b.start;
        const long size = wire::message_size(b.data + b.start, have);
        if (size < 0) return close_and_fail(client_fd, EBADMSG);
        if (size > 0 && static_cast<size_t>(size) <= have) {
            const uint8_t *msg = b.data + b.start;
            b.start += static_cast<size_t>(size);
            b.partial = false;
            return hand_on(client_fd, msg, static_cast<size_t>(size), event);
        }
        if (asked) break;
        if (b.start > 0) {
            std::memmove(b.data, b.data + b.start, have);
            b.start = 0;
            b.end = have;
        }
        const ssize_t n = sock::read_nowait(*client_fd, b.data + b.end, sizeof b.data - b.end);
        if (n > 0) {
            b.end += static_cast<size_t>(n);
            continue;
        }
        // The end of the stream, orderly between messages only; so is a
        // reset, which a writer that ends before it read the confirming
        // byte leaves after everything it sent.
        if (n == 0 || errno == ECONNRESET) {
            if (have == 0) {
                notify::close_connection(client_fd);
                return 0;
            }
            return close_and_fail(client_fd, EBADMSG);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close_and_fail(client_fd, errno);
        break;
    }
    // Nothing whole: an incomplete message is kept, within the bound.
    if (b.end == b.start) return fail_with(EAGAIN);
    const int32_t now = sys_clock_ms();
    if (!b.partial) {
        b.partial = true;
        b.partial_ms = now;
    } else if (ms::since(now, b.partial_ms) >= BUSXCHG_RECV_INCOMPLETE_MS) {
        return close_and_fail(client_fd, ETIMEDOUT);
    }
    return fail_with(EAGAIN);
}

}  // namespace

extern "C" BUSXCHG_API int intercom_recv_range_event(int *client_fd, IntercomRangeEvent *event) {
    if (client_fd == nullptr || *client_fd <= 0 || event == nullptr) return fail_with(EINVAL);
    const int fd = *client_fd;
    if (notify::is_ring(fd)) return notify::ring_take(event);
    if (notify::ReadAhead *b = notify::read_ahead_of(fd)) return recv_read_ahead(client_fd, *b, event);

    notify::Partial *kept = notify::partial_of(fd);
    uint8_t local[BUSXCHG_EVENT_MAX_SIZE];
    uint8_t *buf = kept != nullptr ? kept->msg : local;
    size_t got = kept != nullptr ? kept->got : 0;

    // At most one message per call: a peer that keeps sending cannot hold
    // the wait loop here.
    for (;;) {
        const long need = wire::missing(buf, got);
        if (need < 0) return close_and_fail(client_fd, EBADMSG);
        if (need == 0) break;
        const ssize_t n = sock::read_nowait(fd, buf + got, static_cast<size_t>(need));
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {  // end of stream: orderly between messages only
            if (got == 0) {
                notify::close_connection(client_fd);
                return 0;
            }
            return close_and_fail(client_fd, EBADMSG);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close_and_fail(client_fd, errno);
        if (got == 0) return fail_with(EAGAIN);

        // Incomplete: keep it for the next call, within the bound.
        const int32_t now = sys_clock_ms();
        if (kept == nullptr) {
            kept = notify::keep_partial(fd, buf, got, now);
            if (kept == nullptr) return close_and_fail(client_fd, ENOBUFS);
        }
        kept->got = got;
        if (notify::expired(*kept, now)) return close_and_fail(client_fd, ETIMEDOUT);
        return fail_with(EAGAIN);
    }

    if (kept != nullptr) kept->fd = 0;
    return hand_on(client_fd, buf, got, event);
}
