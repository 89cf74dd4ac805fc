// Reading range events on the receiving side, for the on_readable function
// of a protocol process.  Nothing from the sender is trusted and nothing
// waits for it: each call reads only what the connection already holds
// (never past the message the header announces), keeps a partly received
// message for the next call, and closes a connection that sends anything
// malformed or leaves its message incomplete for BUSXCHG_RECV_INCOMPLETE_MS.
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "busxchg.h"
#include "owner/partials.h"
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

}  // namespace

extern "C" BUSXCHG_API int intercom_recv_range_event(int *client_fd, IntercomRangeEvent *event) {
    if (client_fd == nullptr || *client_fd <= 0 || event == nullptr) return fail_with(EINVAL);
    const int fd = *client_fd;
    if (notify::is_ring(fd)) return notify::ring_take(event);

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
    const int ids = intercom_decode_range_event(buf, got, event);
    if (ids < 0) return close_and_fail(client_fd, EBADMSG);
    health::received(wire::announced_count(buf) - ids);
    if (ids == 0) return fail_with(EAGAIN);  // no id worth handing on; the connection stays open
    return ids;
}
