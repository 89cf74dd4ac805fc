// intercom_cli_init: the sender's short-lived connection to a protocol's
// server.  A destination that is not listening yet is given about ten
// seconds (200 attempts, 50 ms apart); so is one that has stopped accepting
// connections, instead of holding the sender for as long as it is stopped.
#include <cerrno>
#include <cstdio>

#include "busxchg.h"
#include "notify/sock.h"

using namespace busxchg;

namespace {

constexpr int kAttempts = 200;
constexpr long kAttemptPauseUs = 50000;

}  // namespace

extern "C" BUSXCHG_API int intercom_cli_init(int protocol_index) {
    int fd = sock::open_stream();
    sock::Address address;
    if (fd >= 0 && !sock::make_address(protocol_index, &address)) {
        sock::close_fd(fd);
        fd = -1;
    }
    if (fd < 0) {
        std::printf("error: %s, %d\r\n", "intercom_cli_init", 1957);
        return -1;
    }

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (sock::try_connect(fd, address) == 0) return fd;
        // An attempt that waited for a full backlog has had its pause.
        if (errno != EAGAIN && errno != EWOULDBLOCK) sock::sleep_us(kAttemptPauseUs);
    }
    std::printf("error: %s, %d. connect fail.\r\n", "intercom_cli_init", 1980);
    sock::close_fd(fd);
    return -1;
}
