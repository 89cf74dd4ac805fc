// The owner's delivery counters: what this process receives as the owner
// of protocol gMyProtocolIndex, into the counters segment when it is
// attached.  Cheap, never fails, leaves errno alone.
#pragma once

namespace busxchg::health {

// One complete range event, with ids_skipped ids outside the pool.
void received(int ids_skipped);

// The receive helper closed a connection with errno error (EBADMSG
// malformed, ETIMEDOUT or ENOBUFS incomplete; others not counted).
void closed(int error);

}  // namespace busxchg::health
