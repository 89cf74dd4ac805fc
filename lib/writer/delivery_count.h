// The writer's delivery counters: what this process sends to each
// destination, into the counters segment when it is attached (writer
// protocol gMyProtocolIndex) and into a copy of its own
// (busxchg_get_delivery).  Every road counts here the same way.  Every
// function is cheap, never fails and leaves errno alone.
#pragma once

namespace busxchg::health {

// One range event of ids ids was handed to dst's socket (err 0), or its
// send failed with err: then it counts as a failure and its ids as dropped.
void delivered(int dst, int ids, int err);

// A connection to dst could not be made (errno err).
void failed(int dst, int err);

// ids queued for dst were dropped without being sent.
void dropped(int dst, int ids);

// dst is marked unreachable by this process, or no longer.
void set_unreachable(int dst, bool marked);

}  // namespace busxchg::health
