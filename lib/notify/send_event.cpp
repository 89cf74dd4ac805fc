// Sending the queued ranges: they go to the destination's server as range
// events of at most 256 ids, newest first, each on a connection of its own.
// How long a connection is tried is the connection policy's
// (notify/connect_policy.h).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/messages.h"
#include "notify/connect_policy.h"
#include "notify/event_message.h"
#include "notify/notify.h"
#include "notify/persistent_client.h"
#include "notify/range_state.h"
#include "notify/update_queue.h"
#include "notify/wire.h"
#include "platform/sock.h"
#include "shm/health.h"

namespace busxchg {

namespace {

// The queue serves every destination, so ranges that cannot be sent to this
// one are dropped rather than left for a later call to another destination.
// A dropped first report also clears the range's hit bit (bit 4), giving
// it back its "not yet hit" state, so the next write reports it again: in
// the modes that report nothing after the first write it would otherwise
// never be reported at all.
void drop_queued(int dst_protocol) {
    int ids = 0;
    for (; notify::QueueNode *node = notify::take_queued(); ++ids) {
        notify::state_clear(node->range, BUSXCHG_STATE_QUEUED | (node->first ? BUSXCHG_STATE_HIT : 0u));
        notify::clear_queued_here(dst_protocol, node->index);
        notify::recycle(node);
    }
    health::dropped(dst_protocol, ids);
}

}  // namespace

namespace notify {

void send_queued(int dst_protocol, int32_t bit_offset, int32_t bit_size) {
    while (notify::update_queue.queued != nullptr) {
        // A destination that opted in gets the message on the connection
        // kept to it; when that cannot take it, the per-message road below.
        if (notify::send_on_persistent(dst_protocol, bit_offset, bit_size)) continue;

        int fd = notify::connect_for_event(dst_protocol);
        if (fd <= 0) {
            health::failed(dst_protocol, errno);
            msg::error_line_fd(msg::kRangeEventNoConnection, fd);
            drop_queued(dst_protocol);
            return;
        }

        uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
        notify::QueueNode *in_msg[BUSXCHG_EVENT_MAX_IDS];
        int count = 0;
        while (count < BUSXCHG_EVENT_MAX_IDS) {
            notify::QueueNode *node = notify::take_queued();
            if (node == nullptr) break;
            // The descriptor's own index, not its shared range_id word, which
            // any process can scribble over.
            wire::store_i32(msg + BUSXCHG_EVENT_OFF_IDS + 4 * count, static_cast<int32_t>(node->index));
            in_msg[count++] = node;
        }

        const size_t size = notify::finish_event(msg, count, bit_offset, bit_size);
        // The ranges count as sent either way; the outcome only goes into
        // the delivery counters.
        const bool whole = sock::send_message(fd, msg, size) == static_cast<ssize_t>(size);
        health::delivered(dst_protocol, count, whole ? 0 : errno != 0 ? errno : EIO);
        sock::close_fd(fd);
        // The ranges' bits are cleared once their message is out: a writer
        // killed before leaves bit 3 set, and the next write into the range,
        // by any writer, reports it again.
        for (int i = 0; i < count; ++i) notify::sent(dst_protocol, in_msg[i]);
    }
}

}  // namespace notify
}  // namespace busxchg
