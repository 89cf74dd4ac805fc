// Range event receive helper: the decoder on an exact-size copy of the
// input, and the stream reader on a socket carrying the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "busxchg.h"

namespace {

void check_event(int n, const IntercomRangeEvent &ev) {
    if (n <= 0) return;
    if (n < 1 || n > BUSXCHG_EVENT_MAX_IDS || ev.range_count != n || ev.command != BUSXCHG_EVENT_CMD ||
        ev.body_len != 12 + 4 * n)
        std::abort();
    for (int i = 0; i < n; ++i)
        if (ev.range_ids[i] < 0 || ev.range_ids[i] >= BUSXCHG_MAX_RANGES) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The decoder sees exactly the input, so any over-read is caught.
    auto *copy = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size > 0) std::memcpy(copy, data, size);
    IntercomRangeEvent ev;
    check_event(intercom_decode_range_event(copy, size, &ev), ev);
    std::free(copy);

    // The reader takes messages off a stream until it ends or turns bad.
    if (size > 64 * 1024) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int sndbuf = 256 * 1024;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = write(sv[0], data + sent, size - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    close(sv[0]);
    int fd = sv[1];
    for (int rounds = 0; fd > 0 && rounds < 4000; ++rounds) {
        int n = intercom_recv_range_event(&fd, &ev);
        check_event(n, ev);
        // Only "nothing to hand on yet" leaves the slot: the stream has ended,
        // so no part of a message can stay kept.
        if (n <= 0 && fd != 0 && errno != EAGAIN) std::abort();
    }
    if (fd > 0) close(fd);
    return 0;
}
