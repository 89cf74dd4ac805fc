// The owner's slot table: one record per slot of intercom_pool.client_fd,
// with everything the server knows of the connection in it, and one way to
// close a slot.  A slot holds what a route accepted into it (a connection
// of the per-message path, or of the persistent path with the library's own
// copy of it), or a descriptor the caller put there itself, which the
// library leaves alone.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "busxchg.h"

namespace busxchg::notify {

enum class SlotKind : uint8_t {
    free,        // nothing in the slot
    accepted,    // a connection of the per-message path
    persistent,  // a connection of the persistent path
    callers,     // a descriptor the caller put there
};

struct Slot {
    SlotKind kind;
    int fd;             // the descriptor the library put into the slot
    ino_t socket;       // which connection (the number may be used again)
    int64_t active_us;  // monotonic time of the accept or of the last readiness
    int own;            // persistent: the library's own descriptor of it; 0 none
    int64_t taken_us;   // monotonic time of the accept
};

inline constexpr int kSlots = BUSXCHG_INTERCOM_SLOTS;

// What the receive helper read from a slot's persistent connection ahead
// of the message it handed on (owner/read_ahead.h): about a hundred of the
// smallest messages, and the largest whole.  Emptied whenever the slot
// takes a connection or lets it go.
inline constexpr size_t kReadAheadBytes = 4096;
static_assert(kReadAheadBytes >= BUSXCHG_EVENT_MAX_SIZE);

struct ReadAhead {
    size_t start;        // the first byte not handed on
    size_t end;          // the end of what was read
    bool partial;        // an incomplete message is kept, since partial_ms (sys_clock_ms)
    int32_t partial_ms;
    uint8_t data[kReadAheadBytes];
};

// How long a connection of a kind may stay silent in its slot: a writer on
// the per-message road holds its connection for one message, one on the
// persistent road keeps it.  0: no bound (the caller's own).
constexpr int64_t idle_bound_us(SlotKind kind) {
    return kind == SlotKind::accepted     ? int64_t{BUSXCHG_RECV_INCOMPLETE_MS} * 1000
           : kind == SlotKind::persistent ? int64_t{BUSXCHG_PERSISTENT_IDLE_MS} * 1000
                                          : 0;
}

// How long a persistent connection keeps its slot at least once others
// wait for one; it would otherwise keep it for as long as its writer keeps
// sending.  Short, so that a writer on the per-message road waits about one
// turn.
inline constexpr int64_t kPersistentTurnUs = 50 * 1000;

// A descriptor set holds only descriptors below FD_SETSIZE; anything else
// is never put into or looked up in the caller's set.
inline bool fits_set(int fd) { return fd > 0 && fd < FD_SETSIZE; }
inline bool ready(int fd, const fd_set *set) { return fits_set(fd) && FD_ISSET(fd, set); }
inline void add_to_set(int fd, fd_set *set, int *max_fd) {
    if (!fits_set(fd)) return;
    FD_SET(fd, set);
    if (fd > *max_fd) *max_fd = fd;
}

// The record of slot i (0..kSlots-1), brought up to date with what the
// caller did to the slot since: an accepted connection it closed or
// replaced is no longer the library's.  A persistent connection it let go
// of keeps its record (and own copy) until settled.
Slot &slot(int i);

// The monotonic time from which slot i's connection has had its turn and
// may be let go to one that waits: a persistent connection still in its
// slot as the library put it there.  0 for any other: a connection of the
// per-message road ends by itself, the caller's is left alone.
int64_t turn_ends_us(int i);

// Slot i's read-ahead buffer.
ReadAhead &read_ahead(int i);

// The descriptor in slot i.
inline int &slot_fd(int i) { return intercom_pool.client_fd[i]; }

// The lowest slot a route may accept into, or -1: empty, and not holding a
// persistent connection waiting to be offered again.
int free_slot();

// Puts the connection fd, accepted by a route, into slot i at monotonic
// time now (own: the library's copy of a persistent one).
void take_into(int i, int fd, SlotKind kind, int own, int64_t now);

// Closes slot i for good: the descriptor in it when it is the library's,
// the library's own copy, whatever is kept for it; the slot is free.
void close_slot(int i);

// The receive helper ends the connection *client_fd (a slot's or the
// caller's own variable): it is closed, *client_fd becomes 0, and the slot
// that held it forgets it for good.
void close_connection(int *client_fd);

// Forgets every record without closing anything (intercom_svr_init clears
// the pool itself).
void clear_slots();

// The library's own copy of slot i's persistent connection, given to the
// slot again when the caller closed the slot's descriptor too early (the
// connection has not ended); otherwise the record is released.
void settle(int i);

}  // namespace busxchg::notify
