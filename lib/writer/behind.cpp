/*
 * Keeps at most one half-closed socket per destination and tells when its server has finished with
 * it. keep_behind parks a socket in the per-process table, and nothing_behind polls it until it is
 * closed or the deadline ends the wait.
 */
#include "writer/behind.h"

#include <cerrno>
#include <cstdint>

#include "busxchg.h"
#include "platform/process.h"
#include "platform/sock.h"
#include "shm/owner_identity.h"
#include "shm/segment.h"
#include "wire/persistent.h"
#include "wire/ring.h"

namespace busxchg::notify {

namespace {

struct Behind {
    int fd;           // 0: none
    bool waited_out;  // a whole wait passed without the server reading
};

Behind behind[BUSXCHG_MAX_PROTOCOLS];

bool opted_in(ProtoMem *mem) { return wire::advertised(mem) || wire::ring_served(mem); }

// End of file, a byte or an error such as a reset all count as read; only a read that would block
// does not.
bool read_by_server(int fd) {
    char c;
    return !(sock::read_nowait(fd, &c, 1) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

bool keep_behind(int dst_protocol, int fd) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS || !opted_in(proto_mem(dst_protocol))) return false;
    // Shut before the older descriptor is closed, so a failure leaves that one kept and fd with
    // the caller.
    if (sock::shutdown_write(fd) != 0) return false;
    Behind &b = behind[dst_protocol];
    if (b.fd > 0) sock::close_fd(b.fd);
    // waited_out stays as it was: a newer connection earns a stopped server no second wait.
    b.fd = fd;
    return true;
}

bool nothing_behind(int dst_protocol, const Deadline &deadline) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return false;
    Behind &b = behind[dst_protocol];
    if (b.fd <= 0) return true;
    ProtoMem *mem = proto_mem(dst_protocol);
    const bool wait = !b.waited_out && mem != nullptr &&
                      owner::load(mem).pid != static_cast<uint32_t>(platform::process_id());
    for (int n = 0;; ++n) {
        if (read_by_server(b.fd)) break;
        if (!wait) return false;
        if (!may_wait(deadline, n)) {
            b.waited_out = true;
            return false;
        }
        sock::wait_readable_until(b.fd, wait_end_us(deadline));
    }
    sock::close_fd(b.fd);
    b = Behind{0, false};
    return true;
}

}  // namespace busxchg::notify
