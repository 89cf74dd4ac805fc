// Reading range events on the receiving side, for the on_readable function
// of a protocol process.  Nothing from the sender is trusted and nothing
// waits for it: each call reads only what the connection already holds
// (never past the message the header announces), keeps a partly received
// message for the next call, and closes a connection that sends anything
// malformed or leaves its message incomplete for BUSXCHG_RECV_INCOMPLETE_MS.
#include <cerrno>
#include <cstring>

#include "base/ms_time.h"
#include "base/error.h"
#include "busxchg.h"
#include "notify/persistent_server.h"
#include "notify/receive.h"
#include "notify/wire.h"
#include "platform/sock.h"
#include "shm/health.h"

using namespace busxchg;

namespace {

// The id count a header announces when command, count and body_len agree,
// else -1.  h holds at least the header.
int announced_count(const uint8_t *h) {
    if (wire::load_le16(h + BUSXCHG_EVENT_OFF_CMD) != BUSXCHG_EVENT_CMD) return -1;
    int32_t count = wire::load_i32(h + BUSXCHG_EVENT_OFF_COUNT);
    if (count < 1 || count > BUSXCHG_EVENT_MAX_IDS) return -1;
    if (wire::load_le16(h + BUSXCHG_EVENT_OFF_BODY_LEN) != BUSXCHG_EVENT_BODY_FIXED + 4 * count) return -1;
    return count;
}

// A message received in part, by descriptor.  Twice the server's slots, so
// a caller may read a few connections of its own besides.
struct Partial {
    int fd;  // 0: unused
    ino_t socket;  // which connection: the caller may close fd and get its number again
    int32_t started_ms;
    size_t got;
    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
};
constexpr int kPartials = 2 * BUSXCHG_INTERCOM_SLOTS;
Partial partials[kPartials];

Partial *find_partial(int fd) {
    for (Partial &p : partials)
        if (p.fd == fd) return &p;
    return nullptr;
}

// What is kept for the connection fd now names; a record left by an earlier
// connection with the same number is dropped.
Partial *kept_for(int fd) {
    Partial *p = find_partial(fd);
    if (p != nullptr && p->socket != sock::identity_of(fd)) {
        p->fd = 0;
        return nullptr;
    }
    return p;
}

bool expired(const Partial &p, int32_t now) { return ms::since(now, p.started_ms) >= BUSXCHG_RECV_INCOMPLETE_MS; }

// Closes the connection, frees its slot and whatever was kept for it.
void close_slot(int *client_fd) {
    notify::forget_partial(*client_fd);
    notify::persistent_forget(*client_fd);  // a persistent connection goes for good
    sock::close_fd(*client_fd);
    *client_fd = 0;
}

// Closes the connection and fails with error.
int close_and_fail(int *client_fd, int error) {
    health::closed(error);
    close_slot(client_fd);
    return fail_with(error);
}

// Bytes of the message in buf still to come: the header first, then the ids
// it announces.  -1 for a malformed header.
long missing(const uint8_t *buf, size_t got) {
    if (got < BUSXCHG_EVENT_HDR_SIZE) return static_cast<long>(BUSXCHG_EVENT_HDR_SIZE - got);
    int count = announced_count(buf);
    if (count < 0) return -1;
    return static_cast<long>(BUSXCHG_EVENT_HDR_SIZE + 4 * static_cast<size_t>(count) - got);
}

}  // namespace

namespace busxchg::notify {

void forget_partial(int fd) {
    if (fd <= 0) return;
    if (Partial *p = find_partial(fd)) p->fd = 0;
}

void expire_partials() {
    bool any = false;
    for (const Partial &p : partials) any = any || p.fd > 0;
    if (!any) return;
    const int32_t now = sys_clock_ms();
    for (int &slot : intercom_pool.client_fd) {
        if (slot <= 0) continue;
        Partial *p = find_partial(slot);
        if (p != nullptr && expired(*p, now)) {
            health::closed(ETIMEDOUT);
            close_slot(&slot);
        }
    }
}

}  // namespace busxchg::notify

extern "C" BUSXCHG_API int intercom_decode_range_event(const void *msg, size_t len,
                                                       IntercomRangeEvent *event) {
    if (msg == nullptr || event == nullptr) return fail_with(EINVAL);
    if (len < BUSXCHG_EVENT_HDR_SIZE || len > BUSXCHG_EVENT_MAX_SIZE) return fail_with(EBADMSG);
    const auto *m = static_cast<const uint8_t *>(msg);
    int count = announced_count(m);
    if (count < 0 || len != BUSXCHG_EVENT_HDR_SIZE + 4 * static_cast<size_t>(count)) return fail_with(EBADMSG);

    std::memset(event, 0, sizeof *event);
    int kept = 0;
    for (int i = 0; i < count; ++i) {  // ids outside the pool are skipped, the others kept in order
        int32_t id = wire::load_i32(m + BUSXCHG_EVENT_OFF_IDS + 4 * i);
        if (id >= 0 && id < BUSXCHG_MAX_RANGES) event->range_ids[kept++] = id;
    }
    event->command = BUSXCHG_EVENT_CMD;
    event->body_len = static_cast<uint16_t>(BUSXCHG_EVENT_BODY_FIXED + 4 * kept);
    event->bit_offset = wire::load_i32(m + BUSXCHG_EVENT_OFF_BIT_OFFSET);
    event->bit_size = wire::load_i32(m + BUSXCHG_EVENT_OFF_BIT_SIZE);
    event->range_count = kept;
    return kept;
}

extern "C" BUSXCHG_API int intercom_recv_range_event(int *client_fd, IntercomRangeEvent *event) {
    if (client_fd == nullptr || *client_fd <= 0 || event == nullptr) return fail_with(EINVAL);
    const int fd = *client_fd;

    Partial *kept = kept_for(fd);
    uint8_t local[BUSXCHG_EVENT_MAX_SIZE];
    uint8_t *buf = kept != nullptr ? kept->msg : local;
    size_t got = kept != nullptr ? kept->got : 0;

    // At most one message per call: a peer that keeps sending cannot hold
    // the wait loop here.
    for (;;) {
        const long need = missing(buf, got);
        if (need < 0) return close_and_fail(client_fd, EBADMSG);
        if (need == 0) break;
        const ssize_t n = sock::read_nowait(fd, buf + got, static_cast<size_t>(need));
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {  // end of stream: orderly between messages only
            if (got == 0) {
                close_slot(client_fd);
                return 0;
            }
            return close_and_fail(client_fd, EBADMSG);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return close_and_fail(client_fd, errno);
        if (got == 0) return fail_with(EAGAIN);

        // Incomplete: keep it for the next call, within the bound.
        const int32_t now = sys_clock_ms();
        if (kept == nullptr) {
            kept = find_partial(0);
            if (kept == nullptr) return close_and_fail(client_fd, ENOBUFS);
            kept->fd = fd;
            kept->socket = sock::identity_of(fd);
            kept->started_ms = now;
            std::memcpy(kept->msg, buf, got);
        }
        kept->got = got;
        if (expired(*kept, now)) return close_and_fail(client_fd, ETIMEDOUT);
        return fail_with(EAGAIN);
    }

    if (kept != nullptr) kept->fd = 0;
    const int ids = intercom_decode_range_event(buf, got, event);
    if (ids < 0) return close_and_fail(client_fd, EBADMSG);
    health::received(announced_count(buf) - ids);
    if (ids == 0) return fail_with(EAGAIN);  // no id worth handing on; the connection stays open
    return ids;
}
