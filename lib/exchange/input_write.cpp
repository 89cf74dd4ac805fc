// Input propagation: a protocol's input goes straight into the mapped output
// memories of its destinations, which are marked and notified.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange/bits.h"
#include "exchange/match.h"
#include "notify/notify.h"

using namespace busxchg;

namespace {

bool table_attached(const char *caller) {
    if (gProtoExchgTablePtr != nullptr) return true;
    std::printf("%s() ERROR: Internal memory not initialized! pid=%d\n", caller, static_cast<int>(getpid()));
    return false;
}

// The request in the writer's source terms, in bits, as the events carry it.
int32_t bits_of(int bytes) { return static_cast<int32_t>(static_cast<uint32_t>(bytes) * 8u); }

void write_bytes(const EntryTarget &t, const uint8_t *data) {
    // Only bytes inside the output memory are formed into pointers.
    if (t.first >= t.last) return;
    ProtoMem *dst = t.dst;
    const int dst_protocol = t.dst_protocol;
    const uint8_t *src = data + (t.first - t.m);
    OutByteCtl *ctl = dst->out_ctl + t.first;
    OutByteCtl *const end = dst->out_ctl + t.last;
    MarkBudget budget;  // per entry: a damaged memory cannot multiply the work
    for (uint8_t *out = dst->output_mem + t.first; ctl < end; ++out, ++src, ++ctl) {
        const bool changed = *out != *src;
        if (changed) *out = *src;
        ctl->update_ms = sys_clock_ms();
        const int32_t now = sys_clock_ms();
        Update_RangeList(dst_protocol, dst, ctl, changed, now, budget);
    }
}

}  // namespace

extern "C" BUSXCHG_API int inputMemWrite(int offset, int size, const void *data) {
    if (!table_attached("inputMemWrite")) return -1;
    if (data == nullptr && size > 0) return -1;
    const auto *bytes = static_cast<const uint8_t *>(data);
    for_each_applying_entry(offset, size, [&](const EntryTarget &t) {
        if (t.dst != nullptr) write_bytes(t, bytes);
        SendRangeEvent(t.dst_protocol, bits_of(offset), bits_of(size));
    });
    return 0;
}

extern "C" BUSXCHG_API int inputMemTouch(int offset, int len, int touch) {
    if (!table_attached("inputMemTouch")) return -1;
    for_each_applying_entry(offset, len, [&](const EntryTarget &t) {
        if (t.dst == nullptr) return;
        for (int64_t n = t.first; n < t.last; ++n) {
            t.dst->out_ctl[n].update_ms = sys_clock_ms();
            t.dst->touch_state[n] = static_cast<uint8_t>(touch);
        }
    });
    return 0;
}

extern "C" BUSXCHG_API int inputMemWriteBit(int bit_offset, int bit_count, const void *bits) {
    if (bit_offset < 0 || bit_count < 0) return -1;
    if (bit_count == 0) return 0;
    if (bits == nullptr) return -1;
    const int s = bit_offset % 8;
    const uint32_t count = bits::mem_bytes(s, bit_count);
    // Small requests, the usual case, need no heap.
    uint8_t local[512];
    uint8_t *tmp = local;
    if (count > sizeof local) {
        tmp = static_cast<uint8_t *>(std::calloc(count, 1));
        if (tmp == nullptr) return -1;
    } else {
        std::memset(local, 0, count);
    }
    bits::caller_to_mem(static_cast<const uint8_t *>(bits), bit_count, tmp, s);
    inputMemWrite(bit_offset / 8, static_cast<int>(count), tmp);
    if (tmp != local) std::free(tmp);
    return 0;
}
