/*
 * Keeps a private record beside each entry of intercom_pool.client_fd, which the caller may change
 * between calls, and reconciles the two by comparing the recorded descriptor with the one now in
 * the slot. take_into fills both sides; slot corrects stale records on lookup, except persistent
 * ones, which wait for settle to restore or release them. release closes the library's own
 * descriptor and empties the read-ahead buffer along with the record.
 */
#include "owner/slots.h"

#include "owner/partials.h"
#include "platform/sock.h"

namespace busxchg::notify {

namespace {

Slot slots[kSlots];
ReadAhead read_aheads[kSlots];

void empty(ReadAhead &b) {
    b.start = b.end = 0;
    b.partial = false;
}

void release(Slot &s) {
    if (s.own > 0) sock::close_fd(s.own);
    s = Slot{};
    empty(read_aheads[&s - slots]);
}

}  // namespace

ReadAhead &read_ahead(int i) { return read_aheads[i]; }

Slot &slot(int i) {
    Slot &s = slots[i];
    const int fd = slot_fd(i);
    // An accepted record for descriptor 7 whose slot now holds 9 is cleared here, then becomes a
    // callers record for 9 on the next line.
    if (s.kind == SlotKind::accepted && s.fd != fd) s = Slot{};
    if (s.kind == SlotKind::free && fd > 0) s = Slot{SlotKind::callers, fd, 0, 0, 0, 0};
    if (s.kind == SlotKind::callers && s.fd != fd) s = fd > 0 ? Slot{SlotKind::callers, fd, 0, 0, 0, 0} : Slot{};
    return s;
}

int64_t turn_ends_us(int i) {
    const Slot &s = slot(i);
    return s.kind == SlotKind::persistent && slot_fd(i) == s.fd ? s.taken_us + kPersistentTurnUs : 0;
}

int free_slot() {
    for (int i = 0; i < kSlots; ++i)
        if (slot_fd(i) <= 0 && slot(i).kind == SlotKind::free) return i;
    return -1;
}

void take_into(int i, int fd, SlotKind kind, int own, int64_t now) {
    forget_partial(fd);  // nothing of an earlier connection with this number
    slot_fd(i) = fd;
    slots[i] = Slot{kind, fd, sock::identity_of(fd), now, own, now};
    empty(read_aheads[i]);
}

void close_slot(int i) {
    Slot &s = slot(i);
    int &fd = slot_fd(i);
    // A descriptor the caller placed stays open and in the slot; only its record is dropped.
    if (fd > 0 && s.kind != SlotKind::callers && fd == s.fd) {
        forget_partial(fd);
        sock::close_fd(fd);
        fd = 0;
    }
    release(s);
}

void close_connection(int *client_fd) {
    const int fd = *client_fd;
    for (Slot &s : slots)
        if (s.kind == SlotKind::persistent && s.fd == fd) release(s);  // a persistent connection goes for good
    forget_partial(fd);
    sock::close_fd(fd);
    *client_fd = 0;
}

void clear_slots() {
    for (Slot &s : slots) release(s);
}

void settle(int i) {
    Slot &s = slots[i];
    int &fd = slot_fd(i);
    if (s.kind != SlotKind::persistent || fd == s.fd) return;
    // What was read ahead and not handed on yet is offered again even when
    // the connection itself has ended.
    const bool kept = read_aheads[i].end != read_aheads[i].start;
    const sock::Peek p = kept ? sock::Peek::data : sock::peek(s.own);
    if (fd > 0 || intercom_pool.on_readable == nullptr || p == sock::Peek::ended || p == sock::Peek::failed) {
        release(s);
        return;
    }
    // The slot gets a duplicate, so when the caller closes that one too, own is still open for the
    // next settle.
    const int copy = sock::duplicate(s.own);
    if (!fits_set(copy)) {
        if (copy >= 0) sock::close_fd(copy);
        release(s);
        return;
    }
    s.fd = copy;
    s.socket = sock::identity_of(copy);
    fd = copy;
}

}  // namespace busxchg::notify
