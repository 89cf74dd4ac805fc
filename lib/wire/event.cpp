// intercom_decode_range_event: a whole message as the owner hands it on.
#include "wire/event.h"

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "busxchg.h"

using namespace busxchg;

extern "C" BUSXCHG_API int intercom_decode_range_event(const void *msg, size_t len,
                                                       IntercomRangeEvent *event) {
    if (msg == nullptr || event == nullptr) return fail_with(EINVAL);
    // Checked before announced_count, which reads header fields without knowing len.
    if (len < BUSXCHG_EVENT_HDR_SIZE || len > BUSXCHG_EVENT_MAX_SIZE) return fail_with(EBADMSG);
    const auto *m = static_cast<const uint8_t *>(msg);
    const int count = wire::announced_count(m);
    // The length must match exactly: two announced ids need the header plus 8 bytes, and a
    // trailing byte is refused like a missing one.
    if (count < 0 || len != BUSXCHG_EVENT_HDR_SIZE + 4 * static_cast<size_t>(count)) return fail_with(EBADMSG);

    // Leaves zeros in the range_ids places that no kept id fills.
    std::memset(event, 0, sizeof *event);
    int kept = 0;
    for (int i = 0; i < count; ++i) {  // ids outside the pool are skipped, the others kept in order
        const int32_t id = wire::load_i32(m + BUSXCHG_EVENT_OFF_IDS + 4 * i);
        if (id >= 0 && id < BUSXCHG_MAX_RANGES) event->range_ids[kept++] = id;
    }
    event->command = BUSXCHG_EVENT_CMD;
    // Counts the kept ids, not the received ones: from 7, 5000, 9 the event holds 7, 9 and a body
    // 8 bytes over the fixed part.
    event->body_len = static_cast<uint16_t>(BUSXCHG_EVENT_BODY_FIXED + 4 * kept);
    event->bit_offset = wire::load_i32(m + BUSXCHG_EVENT_OFF_BIT_OFFSET);
    event->bit_size = wire::load_i32(m + BUSXCHG_EVENT_OFF_BIT_SIZE);
    event->range_count = kept;
    // May be 0 when every id was skipped; that is still success.
    return kept;
}
