// Thin layer over the local stream sockets (those of the per-message road
// and those of the persistent channel, which never block the caller), the
// identity of a connection (fstat), a wake-up timer for a wait loop and
// sleeping.  Every call that a signal can interrupt is repeated after it
// (or goes on with the time still left where a wait is bounded);
// sockets never come out as descriptor 0, which means "none" in
// intercom_pool and a failure to the sender.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace busxchg::sock {

// Local address of a protocol's server: the family followed by the path,
// with the length of the path (terminating zero not counted).
struct Address {
    sockaddr_un addr;
    socklen_t len;
};

// The two paths a protocol's server may listen on: the specified one, and
// that of the opt-in persistent channel.
enum class Path { per_message, persistent };

// Fills the address of protocol_index's path; false when the path would not
// fit.
bool make_address(int protocol_index, Address *out, Path path = Path::per_message);

// A descriptor other than 0: fd itself, or a copy above 0 (fd 0 closed).
// -1 when fd is negative or the copy cannot be made (fd 0 closed then).
int move_off_zero(int fd);

// New local stream socket (blocking), or -1.
int open_stream();

// New local stream socket for a client, non-blocking until connected (see
// connect_nowait), or -1.
int open_client();

// Makes a socket of open_client plain and blocking (no file status flag
// set); result of fcntl.
int set_blocking(int fd);

// Sets the file status flags to non-blocking alone; result of fcntl.
int set_nonblocking(int fd);

// Removes the file at the address's path; the outcome is not reported.
void remove_path(const Address &address);

int bind_to(int fd, const Address &address);
int listen_on(int fd, int backlog);
int connect_to(int fd, const Address &address);

// One connection attempt on a blocking socket that waits for room in a
// full backlog until the monotonic time deadline_us (platform::monotonic_us)
// at the latest, then fails with EAGAIN: it goes through the moment the
// server accepts.  A signal does not extend the wait: the attempt goes on with the
// time left.  0 on success, else -1 with errno from the connect call.  No
// send time-out is left on the socket, so its sends block as long as they
// must.
int connect_until(int fd, const Address &address, int64_t deadline_us);

// One connection attempt on a non-blocking socket (open_client): on a local
// socket it completes at once, or fails at once (EAGAIN for a full
// backlog).  0 on success, else -1 with errno from the connect call; the
// socket stays non-blocking.
int connect_nowait(int fd, const Address &address);

// Accepts one pending connection (peer address discarded).  The accepted
// socket stays blocking.  -1 on failure.
int accept_one(int listen_fd);

// One send call, without SIGPIPE for a peer that has gone away.
ssize_t send_message(int fd, const void *data, size_t len);

// One read of what is there, without waiting (the socket itself stays
// blocking); 0 at end of stream, -1 on error, with errno EAGAIN when
// nothing is there yet.
ssize_t read_nowait(int fd, void *buf, size_t len);

// Whether fd is readable now (a listening socket: a connection waits),
// without waiting.
bool readable_now(int fd);

// What a look at fd finds without taking anything or waiting: data
// waiting, the end of the stream, nothing yet, or an error.
enum class Peek { data, ended, nothing, failed };
Peek peek(int fd);

void close_fd(int fd);

// What tells one connection from another that later gets the same
// descriptor number: the socket's inode, or 0 when fd names none.
ino_t identity_of(int fd);
// Sleeps for us microseconds of the monotonic clock; a signal does not
// restart the sleep, which goes on with the time left.
void sleep_us(long us);

// A descriptor that becomes readable at a monotonic time (a timer on
// CLOCK_MONOTONIC), for a wait loop that must wake to expire something;
// -1 when none can be had.  wake_at arms it for deadline_us
// (platform::monotonic_us), clearing an earlier expiry; false on failure.
int open_wake_timer();
bool wake_at(int fd, int64_t deadline_us);

// ---- the persistent channel's calls: sockets that never block the caller ----


// A new local stream socket connected to address without waiting: the
// socket is non-blocking for good.  -1 with errno of the connect call
// (EAGAIN: the server's backlog is full).
int connect_nonblocking(const Address &address);

// The same to the path of protocol_index (ENAMETOOLONG when it would not
// fit).
int connect_nonblocking(int protocol_index, Path path);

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

// Waits until fd is readable or its peer has closed, the same way.
bool wait_readable_until(int fd, int64_t deadline_us);

// After this the peer's sends fail (EPIPE); what it sent before stays
// readable, then the stream ends.
int shutdown_read(int fd);

// After this the peer reads the end of the stream after what was sent;
// the connection stays open for the peer's close to be seen.
int shutdown_write(int fd);

// A second descriptor of fd's connection, above 0; -1 on failure.
int duplicate(int fd);

}  // namespace busxchg::sock
