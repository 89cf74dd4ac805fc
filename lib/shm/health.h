// Delivery-health counting: what this process sends to each destination and
// receives as an owner, into the health segment when it exists (writer
// protocol gMyProtocolIndex) and, for the sending side, into a copy of its
// own (busxchg_get_delivery).  Every function is cheap, never fails and
// leaves errno alone; without the segment only the process's own copy
// counts.
#pragma once

namespace busxchg::health {

// Attaches the health segment when it exists and xchgload has set it up;
// otherwise nothing shared is counted.  Called when the process attaches.
void attach();

// One range event of ids ids was handed to dst's socket (err 0), or its
// send failed with err: then it counts as a failure and its ids as dropped.
void delivered(int dst, int ids, int err);

// A connection to dst could not be made (errno err).
void failed(int dst, int err);

// ids queued for dst were dropped without being sent.
void dropped(int dst, int ids);

// dst is marked unreachable by this process, or no longer.
void set_unreachable(int dst, bool marked);

// As the owner: one complete range event, with ids_skipped ids outside
// the pool.
void received(int ids_skipped);

// As the owner: the receive helper closed a connection with errno error
// (EBADMSG malformed, ETIMEDOUT or ENOBUFS incomplete; others not counted).
void closed(int error);

}  // namespace busxchg::health
