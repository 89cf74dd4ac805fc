/*
 * Holds half-received messages in a fixed process-wide array, so a reader can return to its wait
 * loop and resume later. Records are found by descriptor number, and the socket's identity tells a
 * reused number from the original connection.
 */
#include "owner/partials.h"

#include <cstring>

#include "base/ms_time.h"
#include "platform/sock.h"

namespace busxchg::notify {

namespace {

// Twice the server's slots, so a caller may read a few connections of its
// own besides.
constexpr int kPartials = 2 * BUSXCHG_INTERCOM_SLOTS;
Partial partials[kPartials];

Partial *find(int fd) {
    for (Partial &p : partials)
        if (p.fd == fd) return &p;
    return nullptr;
}

}  // namespace

Partial *partial_of(int fd) {
    Partial *p = find(fd);
    if (p != nullptr && p->socket != sock::identity_of(fd)) {
        p->fd = 0;
        return nullptr;
    }
    return p;
}

// Call this only when partial_of returned null, since an existing record for fd is not looked for.
// got must fit in msg.
Partial *keep_partial(int fd, const uint8_t *buf, size_t got, int32_t now) {
    Partial *p = find(0);
    if (p == nullptr) return nullptr;
    p->fd = fd;
    p->socket = sock::identity_of(fd);
    p->started_ms = now;
    p->got = got;
    std::memcpy(p->msg, buf, got);
    return p;
}

void forget_partial(int fd) {
    if (fd <= 0) return;
    if (Partial *p = find(fd)) p->fd = 0;
}

bool any_partial() {
    for (const Partial &p : partials)
        if (p.fd > 0) return true;
    return false;
}

// Age counts from the first kept bytes, so reaching the bound exactly already expires the message.
bool expired(const Partial &p, int32_t now) { return ms::since(now, p.started_ms) >= BUSXCHG_RECV_INCOMPLETE_MS; }

bool partial_expired(int fd, int32_t now) {
    const Partial *p = fd > 0 ? find(fd) : nullptr;
    return p != nullptr && expired(*p, now);
}

}  // namespace busxchg::notify
