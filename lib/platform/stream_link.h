// The socket calls of the persistent channel, beside the ones of the
// per-message road (platform/sock.h): a second path per protocol, sockets
// that never block the caller.  Descriptors never come out as 0.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/sock.h"

namespace busxchg::sock {

// A new local stream socket connected to address without waiting: the
// socket is non-blocking for good.  -1 with errno of the connect call
// (EAGAIN: the server's backlog is full).
int connect_nonblocking(const Address &address);

// Accepts one pending connection without waiting; -1 (EAGAIN: none).  The
// accepted socket is blocking, like those of the per-message path.
int accept_nowait(int listen_fd);

// One send call that never waits and raises no SIGPIPE: the bytes taken,
// or -1 (EAGAIN: no room).
ssize_t send_nowait(int fd, const void *data, size_t len);

// Waits for room to send on fd until the monotonic time deadline_us
// (platform::monotonic_us) at the latest, signals or not; true when there
// is room.
bool wait_writable_until(int fd, int64_t deadline_us);

// After this the peer's sends fail (EPIPE); what it sent before stays
// readable, then the stream ends.
int shutdown_read(int fd);

// A second descriptor of fd's connection, above 0; -1 on failure.
int duplicate(int fd);

}  // namespace busxchg::sock
