/*
 * Answers questions about a slot's read-ahead buffer from its offsets and partial mark, changing
 * nothing; a slot that is not persistent has no buffer.
 */
#include "owner/read_ahead.h"

#include "base/ms_time.h"
#include "wire/event.h"

namespace busxchg::notify {

namespace {

ReadAhead *of_slot(int i) { return slot(i).kind == SlotKind::persistent ? &read_ahead(i) : nullptr; }

}  // namespace

ReadAhead *read_ahead_of(int fd) {
    if (fd <= 0) return nullptr;
    // on_readable can change slot_fd(i), so the buffer is matched only while both descriptors
    // still agree.
    for (int i = 0; i < kSlots; ++i)
        if (slot_fd(i) == fd && slot(i).fd == fd) return of_slot(i);
    return nullptr;
}

bool holds_message(int i) {
    const ReadAhead *b = of_slot(i);
    if (b == nullptr || b->end == b->start) return false;
    const long size = wire::message_size(b->data + b->start, b->end - b->start);
    return size < 0 || (size > 0 && static_cast<size_t>(size) <= b->end - b->start);
}

bool read_ahead_expired(int i, int32_t now) {
    const ReadAhead *b = of_slot(i);
    // partial_ms counts only while partial is set.
    return b != nullptr && b->partial && ms::since(now, b->partial_ms) >= BUSXCHG_RECV_INCOMPLETE_MS;
}

}  // namespace busxchg::notify
