// Input propagation: a protocol's input goes straight into the mapped output
// memories of its destinations, which are marked and notified.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/messages.h"
#include "exchange/bits.h"
#include "exchange/call_clock.h"
#include "exchange/match.h"
#include "platform/process.h"
#include "writer/batch.h"
#include "shm/segment.h"

using namespace busxchg;

namespace {

// The request in the writer's source terms, in bits, as the events carry it.
int32_t bits_of(int bytes) { return static_cast<int32_t>(static_cast<uint32_t>(bytes) * 8u); }

// What one applying entry writes: destination bytes first..last-1 of D's
// output memory take request bytes from first - m on.
struct EntryTarget {
    ProtoMem *dst;  // null when the destination is not attached or invalid
    int dst_protocol;
    int64_t m;            // destination byte of request byte 0
    int64_t first, last;  // clipped to the 4096-byte output memory
};

// fn(target) for every entry that a request of this protocol reaches, in
// index order.  The table address is read again after every entry: fn sends
// events, and the scan must not outlive a table it no longer has.
template <class Fn>
void for_each_target(int offset, int size, Fn &&fn) {
    const int me = gMyProtocolIndex;
    EntryMatch match;
    for (int from = 0;; from = match.index + 1) {
        const ProtoExchgTable *table = gProtoExchgTablePtr;
        if (table == nullptr || !next_matching_entry(*table, me, offset, size, from, match)) return;
        const ProtoExchgEntry &e = match.entry;
        EntryTarget t;
        t.dst = proto_mem(e.dst_protocol);
        t.dst_protocol = e.dst_protocol;
        t.m = static_cast<int64_t>(e.dst_offset) + match.skip;
        t.first = t.m < 0 ? 0 : t.m;
        t.last = t.m + match.count > BUSXCHG_OUT_MEM_SIZE ? BUSXCHG_OUT_MEM_SIZE : t.m + match.count;
        fn(t);
    }
}

// Per byte: marks its ranges, then stores the byte when it differs and
// stamps it.  Marked first, so that a writer killed before its event went
// out has left its ranges queued for the next writer to report, whatever
// it had stored.
template <class Clock>
void store_bytes(const EntryTarget &t, notify::Batch &entry_batch, const uint8_t *data, Clock &clock) {
    if (t.first >= t.last) return;
    auto stamps = clock.every_byte();
    notify::Batch batch = entry_batch;  // a local copy, kept in registers (bench/RESULTS.md, the per-call write rows)
    ProtoMem *dst = t.dst;
    for (int64_t n = t.first; n < t.last; ++n) {
        const uint8_t value = data[n - t.m];
        const bool changed = dst->output_mem[n] != value;
        OutByteCtl *ctl = &dst->out_ctl[n];
        // Two readings per byte in the per-byte mode, a promise of the
        // interface: the first is the byte's update stamp, the second the
        // "now" its range walk compares with the report interval of mode 4.
        // Taken in this order; the per-call mode repeats its one reading.
        const int32_t stamp = stamps.next();
        batch.mark_byte<Clock::kOneReading>(ctl, changed, stamps.next());
        if (changed) dst->output_mem[n] = value;
        ctl->update_ms = stamp;
    }
    entry_batch = batch;
}

// Per byte: stamps the byte and sets its touch state.
template <class Clock>
void touch_bytes(const EntryTarget &t, uint8_t touch, Clock &clock) {
    if (t.first >= t.last) return;
    auto stamps = clock.every_byte();
    for (int64_t n = t.first; n < t.last; ++n) {
        t.dst->out_ctl[n].update_ms = stamps.next();
        t.dst->touch_state[n] = touch;
    }
}

}  // namespace

extern "C" BUSXCHG_API int inputMemWrite(int offset, int size, const void *data) {
    if (gProtoExchgTablePtr == nullptr) {
        msg::not_initialized("inputMemWrite", platform::process_id());
        return fail_with(ENXIO);
    }
    if (data == nullptr && size > 0) return fail_with(EINVAL);
    const auto *bytes = static_cast<const uint8_t *>(data);
    with_call_clock([&](auto &clock) {
        for_each_target(offset, size, [&](const EntryTarget &t) {
            notify::Batch batch(t.dst_protocol, t.dst);  // per entry: a damaged memory cannot multiply the work
            if (batch.has_memory()) store_bytes(t, batch, bytes, clock);
            batch.send(bits_of(offset), bits_of(size));
        });
    });
    return 0;
}

extern "C" BUSXCHG_API int inputMemTouch(int offset, int len, int touch) {
    if (gProtoExchgTablePtr == nullptr) {
        msg::not_initialized("inputMemTouch", platform::process_id());
        return fail_with(ENXIO);
    }
    with_call_clock([&](auto &clock) {
        for_each_target(offset, len, [&](const EntryTarget &t) {
            if (t.dst != nullptr) touch_bytes(t, static_cast<uint8_t>(touch), clock);
        });
    });
    return 0;
}

extern "C" BUSXCHG_API int inputMemWriteBit(int bit_offset, int bit_count, const void *bits) {
    if (bit_offset < 0 || bit_count < 0 || (bits == nullptr && bit_count > 0)) return fail_with(EINVAL);
    if (bit_count == 0) {
        // Nothing to write, but the write of nothing still says when the
        // process has not attached.
        if (gProtoExchgTablePtr == nullptr) msg::not_initialized("inputMemWrite", platform::process_id());
        return 0;
    }
    const int s = bit_offset % 8;
    const uint32_t count = bits::mem_bytes(s, bit_count);
    // Small requests, the usual case, need no heap.
    uint8_t local[512];
    uint8_t *tmp = local;
    if (count > sizeof local) {
        tmp = static_cast<uint8_t *>(std::calloc(count, 1));
        if (tmp == nullptr) return fail_with(ENOMEM);
    } else {
        std::memset(local, 0, count);
    }
    bits::caller_to_mem(static_cast<const uint8_t *>(bits), bit_count, tmp, s);
    inputMemWrite(bit_offset / 8, static_cast<int>(count), tmp);
    if (tmp != local) std::free(tmp);
    return 0;
}
