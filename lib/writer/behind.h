// The last per-message connection of this process to each destination that
// serves an opt-in channel, kept until the destination's server has closed
// it.  A writer sends on an opt-in channel (a confirmed persistent
// connection, the ring) only once that connection has been read, so that
// none of its events overtakes one still waiting on the per-message path:
// one writer's events arrive in the order sent, whatever roads they take.
#pragma once

#include "writer/connect_policy.h"

namespace busxchg::notify {

// Takes fd, a connection of the per-message road on which an event to
// dst_protocol has just gone out whole, when dst_protocol serves an opt-in
// channel: its sending side is shut and it is kept (the one kept before is
// closed).  False: fd was not taken, the caller closes it.
bool keep_behind(int dst_protocol, int fd);

// Whether the server of dst_protocol has closed the connection kept for it
// (what went the per-message way has been read), or none is kept.  A
// server that has not yet is waited for within the deadline, as for room
// in a full connection; one that let a whole wait pass (it has stopped)
// is only looked at from then on, until it has read, and so is a server
// in this process, which cannot read while it writes.
bool nothing_behind(int dst_protocol, const Deadline &deadline);

}  // namespace busxchg::notify
