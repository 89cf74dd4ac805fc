// The owner's side of the shared-memory channel, for its siblings: the
// receive helper takes records through it, the persistent route hands its
// eventfd to writers with the confirmation.
#pragma once

#include "busxchg.h"

namespace busxchg::notify {

// The eventfd of the ring this process serves, or 0.
int ring_event_fd();

// Whether fd is what on_readable gets for the ring (a copy of the eventfd,
// made again when the caller closed it).
bool is_ring(int fd);

// intercom_recv_range_event on the ring: one record with no system call.
// The number of ids handed on, or -1 with EAGAIN when nothing is ready now
// (the eventfd is drained only then) or this hand-off has taken its share.
int ring_take(IntercomRangeEvent *event);

}  // namespace busxchg::notify
