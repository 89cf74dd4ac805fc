// What both roads of a range event share: the header of the message, and
// what sending a queued range does to it.  One definition, so that the
// persistent channel sends the same bytes and leaves the same state as the
// per-message road.
#pragma once

#include <cstdint>
#include <cstring>

#include "busxchg.h"
#include "notify/range_state.h"
#include "notify/update_queue.h"
#include "notify/wire.h"

namespace busxchg::notify {

inline constexpr uint32_t kSentBits = BUSXCHG_STATE_WRITTEN | BUSXCHG_STATE_CHANGED | BUSXCHG_STATE_QUEUED;

// Fills the header of a message of count ids (header bytes 0-1 and 4-19
// zero); the size of the whole message.
inline size_t finish_event(uint8_t *msg, int count, int32_t bit_offset, int32_t bit_size) {
    std::memset(msg, 0, BUSXCHG_EVENT_OFF_BODY_LEN);
    wire::store_le16(msg + BUSXCHG_EVENT_OFF_CMD, BUSXCHG_EVENT_CMD);
    wire::store_le16(msg + BUSXCHG_EVENT_OFF_BODY_LEN, static_cast<uint16_t>(BUSXCHG_EVENT_BODY_FIXED + 4 * count));
    wire::store_i32(msg + BUSXCHG_EVENT_OFF_BIT_OFFSET, bit_offset);
    wire::store_i32(msg + BUSXCHG_EVENT_OFF_BIT_SIZE, bit_size);
    wire::store_i32(msg + BUSXCHG_EVENT_OFF_COUNT, count);
    return static_cast<size_t>(BUSXCHG_EVENT_HDR_SIZE + 4 * count);
}

// A node whose range went into a message to dst_protocol: the range's
// bits 0, 1 and 3 cleared, the node back on the free list.
inline void sent(int dst_protocol, QueueNode *node) {
    state_clear(node->range, kSentBits);
    clear_queued_here(dst_protocol, node->index);
    recycle(node);
}

}  // namespace busxchg::notify
