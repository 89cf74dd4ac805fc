// Reading range events on the receiving side, for the on_readable function
// of a protocol process.  Nothing from the sender is trusted: the header is
// checked before the ids are read, so no more than one largest message is
// ever read into the fixed buffer.
#include <cstring>

#include "busxchg.h"
#include "notify/sock.h"
#include "notify/wire.h"

using namespace busxchg;

namespace {

// body_len counts the bytes from bit_offset on: bit_offset, bit_size,
// range_count and the ids.
constexpr int kBodyFixed = 12;

// The id count a header announces when command, count and body_len agree,
// else -1.  h holds at least the header.
int announced_count(const uint8_t *h) {
    if (wire::load_le16(h + BUSXCHG_EVENT_OFF_CMD) != BUSXCHG_EVENT_CMD) return -1;
    int32_t count = wire::load_i32(h + BUSXCHG_EVENT_OFF_COUNT);
    if (count < 1 || count > BUSXCHG_EVENT_MAX_IDS) return -1;
    if (wire::load_le16(h + BUSXCHG_EVENT_OFF_BODY_LEN) != kBodyFixed + 4 * count) return -1;
    return count;
}

// Reads exactly len bytes unless the stream ends or fails first; the number
// of bytes read, or -1 on a read error.
ssize_t read_full(int fd, uint8_t *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = sock::read_some(fd, buf + got, len - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int close_slot(int *client_fd, int result) {
    sock::close_fd(*client_fd);
    *client_fd = 0;
    return result;
}

}  // namespace

extern "C" BUSXCHG_API int intercom_decode_range_event(const void *msg, size_t len,
                                                       IntercomRangeEvent *event) {
    if (msg == nullptr || event == nullptr) return -1;
    if (len < BUSXCHG_EVENT_HDR_SIZE || len > BUSXCHG_EVENT_MAX_SIZE) return -1;
    const auto *m = static_cast<const uint8_t *>(msg);
    int count = announced_count(m);
    if (count < 0 || len != BUSXCHG_EVENT_HDR_SIZE + 4 * static_cast<size_t>(count)) return -1;
    for (int i = 0; i < count; ++i) {  // all checked before event is written
        int32_t id = wire::load_i32(m + BUSXCHG_EVENT_OFF_IDS + 4 * i);
        if (id < 0 || id >= BUSXCHG_MAX_RANGES) return -1;
    }

    std::memset(event, 0, sizeof *event);
    event->command = BUSXCHG_EVENT_CMD;
    event->body_len = wire::load_le16(m + BUSXCHG_EVENT_OFF_BODY_LEN);
    event->bit_offset = wire::load_i32(m + BUSXCHG_EVENT_OFF_BIT_OFFSET);
    event->bit_size = wire::load_i32(m + BUSXCHG_EVENT_OFF_BIT_SIZE);
    event->range_count = count;
    for (int i = 0; i < count; ++i) event->range_ids[i] = wire::load_i32(m + BUSXCHG_EVENT_OFF_IDS + 4 * i);
    return count;
}

extern "C" BUSXCHG_API int intercom_recv_range_event(int *client_fd, IntercomRangeEvent *event) {
    if (client_fd == nullptr || *client_fd <= 0 || event == nullptr) return -1;

    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
    ssize_t got = read_full(*client_fd, msg, BUSXCHG_EVENT_HDR_SIZE);
    if (got == 0) return close_slot(client_fd, 0);
    if (got != BUSXCHG_EVENT_HDR_SIZE) return close_slot(client_fd, -1);

    int count = announced_count(msg);
    if (count < 0) return close_slot(client_fd, -1);
    size_t ids_len = 4 * static_cast<size_t>(count);
    if (read_full(*client_fd, msg + BUSXCHG_EVENT_HDR_SIZE, ids_len) != static_cast<ssize_t>(ids_len))
        return close_slot(client_fd, -1);

    int decoded = intercom_decode_range_event(msg, BUSXCHG_EVENT_HDR_SIZE + ids_len, event);
    if (decoded < 0) return close_slot(client_fd, -1);
    return decoded;
}
