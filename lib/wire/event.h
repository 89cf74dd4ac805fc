// The range event on the wire, as both sides speak it: the writer encodes
// the header of a message, the owner checks what a header announces and
// decodes a whole message (intercom_decode_range_event, event.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "busxchg.h"
#include "wire/fields.h"

namespace busxchg::wire {

// Stores the i-th range id of a message.
inline void store_id(uint8_t *msg, int i, uint32_t id) {
    store_i32(msg + BUSXCHG_EVENT_OFF_IDS + 4 * i, static_cast<int32_t>(id));
}

// Fills the header of a message of count ids (header bytes 0-1 and 4-19
// zero); the size of the whole message.
inline size_t finish_event(uint8_t *msg, int count, int32_t bit_offset, int32_t bit_size) {
    std::memset(msg, 0, BUSXCHG_EVENT_OFF_BODY_LEN);
    store_le16(msg + BUSXCHG_EVENT_OFF_CMD, BUSXCHG_EVENT_CMD);
    store_le16(msg + BUSXCHG_EVENT_OFF_BODY_LEN, static_cast<uint16_t>(BUSXCHG_EVENT_BODY_FIXED + 4 * count));
    store_i32(msg + BUSXCHG_EVENT_OFF_BIT_OFFSET, bit_offset);
    store_i32(msg + BUSXCHG_EVENT_OFF_BIT_SIZE, bit_size);
    store_i32(msg + BUSXCHG_EVENT_OFF_COUNT, count);
    return static_cast<size_t>(BUSXCHG_EVENT_HDR_SIZE + 4 * count);
}

// The id count a header announces when command, count and body_len agree,
// else -1.  h holds at least the header.
inline int announced_count(const uint8_t *h) {
    if (load_le16(h + BUSXCHG_EVENT_OFF_CMD) != BUSXCHG_EVENT_CMD) return -1;
    const int32_t count = load_i32(h + BUSXCHG_EVENT_OFF_COUNT);
    if (count < 1 || count > BUSXCHG_EVENT_MAX_IDS) return -1;
    if (load_le16(h + BUSXCHG_EVENT_OFF_BODY_LEN) != BUSXCHG_EVENT_BODY_FIXED + 4 * count) return -1;
    return count;
}

// The size of the whole message that starts at buf, of which got bytes are
// at hand: 0 while its header is incomplete, -1 for a malformed header.
inline long message_size(const uint8_t *buf, size_t got) {
    if (got < BUSXCHG_EVENT_HDR_SIZE) return 0;
    const int count = announced_count(buf);
    if (count < 0) return -1;
    return static_cast<long>(BUSXCHG_EVENT_HDR_SIZE + 4 * static_cast<size_t>(count));
}

// Bytes of the message in buf still to come (got at most the message): the
// header first, then the ids it announces.  -1 for a malformed header.
inline long missing(const uint8_t *buf, size_t got) {
    if (got < BUSXCHG_EVENT_HDR_SIZE) return static_cast<long>(BUSXCHG_EVENT_HDR_SIZE - got);
    const long size = message_size(buf, got);
    return size < 0 ? -1 : size - static_cast<long>(got);
}

}  // namespace busxchg::wire
