// The shared-memory channel's system calls: the receiver's eventfd, a futex
// word for a writer that waits for room, and a descriptor passed over a
// local socket.  Nothing here blocks longer than the deadline it is given.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace busxchg::wake {

// A non-blocking eventfd (never descriptor 0), or -1.
int open_event();
// Whether fd is an eventfd (a descriptor another process handed over).
bool is_event(int fd);
// Makes the eventfd readable; a full counter is readable already.
void signal_event(int fd);
// Reads the eventfd's counter away (nothing when it is 0).
void drain_event(int fd);

// Waits while *word holds expected, until woken or deadline_us on the
// monotonic clock (platform::monotonic_us), at most until then.  A signal
// ends the wait early; the caller looks again.
void futex_wait_until(uint32_t *word, uint32_t expected, int64_t deadline_us);
// Wakes every process waiting on word.
void futex_wake_all(uint32_t *word);

// Sends len bytes without waiting, and fd with them (SCM_RIGHTS).
ssize_t send_with_fd(int sock, const void *data, size_t len, int fd);
// Reads up to len bytes without waiting; *fd gets a descriptor sent with
// them (close-on-exec, moved off 0) or -1.  Any further one is closed.
ssize_t recv_with_fd(int sock, void *data, size_t len, int *fd);

// The process at the other end of a connected local socket (as the
// kernel recorded it), or 0.
int peer_process(int sock);
// Whether fd is an open descriptor.
bool is_open(int fd);
// Whether process pid still exists.
bool process_alive(int pid);

}  // namespace busxchg::wake
