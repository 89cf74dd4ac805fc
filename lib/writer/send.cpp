// Sending the queued ranges: they go to the destination's server as range
// events of at most 256 ids, newest first, on the connection kept to a
// destination that serves the persistent path, or each on a connection of
// its own.  Each event has one deadline for every wait on either road
// (writer/connect_policy.h).
#include "writer/send.h"

#include <cerrno>

#include "base/messages.h"
#include "platform/sock.h"
#include "wire/event.h"
#include "writer/behind.h"
#include "writer/connect_policy.h"
#include "writer/delivery_count.h"
#include "writer/persistent_client.h"
#include "writer/ring_client.h"
#include "writer/update_queue.h"

namespace busxchg::notify {

namespace {

// One event the per-message way, on a connection of its own; false when no
// connection could be made before the deadline.
bool send_per_message(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline) {
    const int fd = connect_for_event(dst_protocol, deadline);
    if (fd <= 0) {
        health::failed(dst_protocol, errno);
        msg::error_line_fd(msg::kRangeEventNoConnection, fd);
        return false;
    }

    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
    QueueNode *in_msg[BUSXCHG_EVENT_MAX_IDS];
    int count = 0;
    while (count < BUSXCHG_EVENT_MAX_IDS) {
        QueueNode *node = take_queued();
        if (node == nullptr) break;
        // The descriptor's own index, not its shared range_id word, which
        // any process can scribble over.
        wire::store_id(msg, count, node->index);
        in_msg[count++] = node;
    }

    const size_t size = wire::finish_event(msg, count, bit_offset, bit_size);
    // The ranges count as sent either way; the outcome only goes into the
    // delivery counters.
    const bool whole = sock::send_message(fd, msg, size) == static_cast<ssize_t>(size);
    health::delivered(dst_protocol, count, whole ? 0 : errno != 0 ? errno : EIO);
    if (!whole || !keep_behind(dst_protocol, fd)) sock::close_fd(fd);
    // The ranges' bits are cleared once their message is out: a writer
    // killed before leaves bit 3 set, and the next write into the range, by
    // any writer, reports it again.
    for (int i = 0; i < count; ++i) sent(dst_protocol, in_msg[i]);
    return true;
}

}  // namespace

void send_queued(int dst_protocol, int32_t bit_offset, int32_t bit_size) {
    while (update_queue.queued != nullptr) {
        const Deadline deadline = event_deadline();
        // A destination that opted in gets the event in its ring or on the
        // connection kept to it; when that cannot take it, the per-message
        // road, with what is left of the same deadline.
        if (send_on_ring(dst_protocol, bit_offset, bit_size, deadline)) continue;
        if (send_on_persistent(dst_protocol, bit_offset, bit_size, deadline)) continue;
        if (!send_per_message(dst_protocol, bit_offset, bit_size, deadline)) break;
    }
    // The queue serves every destination, so ranges that cannot be sent to
    // this one are dropped rather than left for a later call to another.
    if (update_queue.queued != nullptr) health::dropped(dst_protocol, drop_queued(dst_protocol));
}

}  // namespace busxchg::notify
