// Thin layer over the local stream sockets, the identity of a connection
// (fstat) and sleeping.  Every call that a signal can interrupt goes through
// retry_eintr(); sockets never come out as descriptor 0, which means "none"
// in intercom_pool and a failure to the sender.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>

namespace busxchg::sock {

// Repeats call() while it fails with EINTR; gives its last result.
template <class Call>
auto retry_eintr(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) result = call();
    return result;
}

// Local address of a protocol's server: the family followed by the path,
// with the length of the path (terminating zero not counted).
struct Address {
    sockaddr_un addr;
    socklen_t len;
};

// Fills the address for protocol_index; false when the path would not fit.
bool make_address(int protocol_index, Address *out);

// A descriptor other than 0: fd itself, or a copy above 0 (fd 0 closed).
// -1 when fd is negative or the copy cannot be made (fd 0 closed then).
int move_off_zero(int fd);

// New local stream socket (blocking), or -1.
int open_stream();

// Sets the file status flags to non-blocking alone; result of fcntl.
int set_nonblocking(int fd);

// Removes the file at the address's path; the outcome is not reported.
void remove_path(const Address &address);

int bind_to(int fd, const Address &address);
int listen_on(int fd, int backlog);
int connect_to(int fd, const Address &address);

// One connection attempt that waits at most max_wait_us for a full backlog
// (then fails with EAGAIN): it goes through the moment the server accepts.
// 0 on success, else -1 with errno from the connect call.  The socket is
// plain and blocking again afterwards, its sends blocking as long as they
// must.
int connect_waiting(int fd, const Address &address, long max_wait_us);

// One connection attempt that fails at once (EAGAIN for a full backlog)
// instead of waiting; the socket is plain and blocking again afterwards.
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

void close_fd(int fd);

// What tells one connection from another that later gets the same
// descriptor number: the socket's inode, or 0 when fd names none.
ino_t identity_of(int fd);

// Sleeps for us microseconds, resuming after signals.
void sleep_us(long us);

}  // namespace busxchg::sock
