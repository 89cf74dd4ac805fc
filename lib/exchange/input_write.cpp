// Input propagation: a protocol's input goes straight into the mapped output
// memories of its destinations, which are marked and notified.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange/bits.h"
#include "exchange/match.h"
#include "notify/batch.h"
#include "base/clock_mode.h"
#include "base/messages.h"

using namespace busxchg;

namespace {

bool table_attached(const char *caller) {
    if (gProtoExchgTablePtr != nullptr) return true;
    msg::not_initialized(caller);
    errno = ENXIO;
    return false;
}

// The request in the writer's source terms, in bits, as the events carry it.
int32_t bits_of(int bytes) { return static_cast<int32_t>(static_cast<uint32_t>(bytes) * 8u); }

// The clock of one call: in the per-call mode a single reading, taken when
// the first byte is written or touched and used for all bytes of the call.
struct CallClock {
    bool per_call = clock_per_call();
    bool taken = false;
    int32_t now = 0;

    int32_t reading() {
        if (!taken) {
            now = sys_clock_ms();
            taken = true;
        }
        return now;
    }
};

template <bool PerCall>
void store_bytes(const EntryTarget &t, notify::Batch &entry_batch, const uint8_t *data, int32_t call_now) {
    // A copy whose address is never taken stays in registers across the
    // calls of the loop.
    notify::Batch batch = entry_batch;
    ProtoMem *dst = t.dst;
    const uint8_t *src = data + (t.first - t.m);
    OutByteCtl *ctl = dst->out_ctl + t.first;
    OutByteCtl *const end = dst->out_ctl + t.last;
    for (uint8_t *out = dst->output_mem + t.first; ctl < end; ++out, ++src, ++ctl) {
        const bool changed = *out != *src;
        if (changed) *out = *src;
        if constexpr (PerCall) {
            ctl->update_ms = call_now;
            batch.mark_byte(ctl, changed, call_now);
        } else {
            ctl->update_ms = sys_clock_ms();
            const int32_t now = sys_clock_ms();
            batch.mark_byte(ctl, changed, now);
        }
    }
    entry_batch = batch;
}

// The per-call loop stands apart from inputMemWrite, so that the per-byte
// loop there keeps its registers.
[[gnu::noinline]] void store_bytes_per_call(const EntryTarget &t, notify::Batch &batch, const uint8_t *data,
                                            int32_t call_now) {
    store_bytes<true>(t, batch, data, call_now);
}

void write_bytes(const EntryTarget &t, notify::Batch &batch, const uint8_t *data, CallClock &clock) {
    // Only bytes inside the output memory are formed into pointers.
    if (t.first >= t.last) return;
    if (clock.per_call)
        store_bytes_per_call(t, batch, data, clock.reading());
    else
        store_bytes<false>(t, batch, data, 0);
}

void touch_bytes(const EntryTarget &t, uint8_t touch, CallClock &clock) {
    if (t.first >= t.last) return;
    if (clock.per_call) {
        const int32_t now = clock.reading();
        for (int64_t n = t.first; n < t.last; ++n) {
            t.dst->out_ctl[n].update_ms = now;
            t.dst->touch_state[n] = touch;
        }
    } else {
        for (int64_t n = t.first; n < t.last; ++n) {
            t.dst->out_ctl[n].update_ms = sys_clock_ms();
            t.dst->touch_state[n] = touch;
        }
    }
}

}  // namespace

extern "C" BUSXCHG_API int inputMemWrite(int offset, int size, const void *data) {
    if (!table_attached("inputMemWrite")) return -1;
    if (data == nullptr && size > 0) {
        errno = EINVAL;
        return -1;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    CallClock clock;
    for_each_applying_entry(offset, size, [&](const EntryTarget &t) {
        notify::Batch batch(t.dst_protocol, t.dst);  // per entry: a damaged memory cannot multiply the work
        if (batch.has_memory()) write_bytes(t, batch, bytes, clock);
        batch.send(bits_of(offset), bits_of(size));
    });
    return 0;
}

extern "C" BUSXCHG_API int inputMemTouch(int offset, int len, int touch) {
    if (!table_attached("inputMemTouch")) return -1;
    CallClock clock;
    for_each_applying_entry(offset, len, [&](const EntryTarget &t) {
        if (t.dst != nullptr) touch_bytes(t, static_cast<uint8_t>(touch), clock);
    });
    return 0;
}

extern "C" BUSXCHG_API int inputMemWriteBit(int bit_offset, int bit_count, const void *bits) {
    if (bit_offset < 0 || bit_count < 0 || (bits == nullptr && bit_count > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (bit_count == 0) return 0;
    const int s = bit_offset % 8;
    const uint32_t count = bits::mem_bytes(s, bit_count);
    // Small requests, the usual case, need no heap.
    uint8_t local[512];
    uint8_t *tmp = local;
    if (count > sizeof local) {
        tmp = static_cast<uint8_t *>(std::calloc(count, 1));
        if (tmp == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    } else {
        std::memset(local, 0, count);
    }
    bits::caller_to_mem(static_cast<const uint8_t *>(bits), bit_count, tmp, s);
    inputMemWrite(bit_offset / 8, static_cast<int>(count), tmp);
    if (tmp != local) std::free(tmp);
    return 0;
}
