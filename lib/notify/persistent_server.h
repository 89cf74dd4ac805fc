// The server's side of the persistent channel, for a process that opted in:
// the second listening socket, and the connections accepted on it, which
// live in intercom_pool's slots like any other.  The library keeps a
// descriptor of its own for each of them, so a connection that on_readable
// closes before it has ended is not lost: it is offered again in the same
// slot.  Everything here does nothing for a process that did not opt in.
#pragma once

#include <sys/select.h>

namespace busxchg::notify {

// intercom_svr_init, first: closes what an earlier call opened here and
// takes back the advertisement.
void persistent_reset();

// intercom_svr_init, after the per-message path listens: when the channel
// is persistent, listens on the persistent path and advertises it in the
// protocol's memory.  0, or -1 with errno of the call that failed.
int persistent_listen(int protocol_index);

// Whether the persistent path listens (the process opted in).
bool persistent_listening();

// intercom_svr_setup_fd: adds the persistent listening socket (a connection
// to it that finds every slot taken is closed at once).
void persistent_setup(fd_set *set, int *max_fd);

// intercom_svr_chk_fd, before the per-message accept: offers again what
// on_readable let go of too early, closes connections idle for
// BUSXCHG_PERSISTENT_IDLE_MS (after handing on what they still hold),
// accepts at most one persistent connection into the lowest free slot, and
// holds the persistent connections back (takes them out of set) while the
// per-message path has connections to hand on first.
void persistent_check(fd_set *set);

// intercom_svr_chk_fd, after on_readable: the same offering again, so a
// connection closed too early is back in the set of the next wait.
void persistent_settle();

// The receive helper closes the connection fd for good (it ended, or it
// was malformed or too slow): the library's own descriptor goes as well.
void persistent_forget(int fd);

}  // namespace busxchg::notify
