// Reading the own output memory under time-out supervision: outputMemRead
// and its bit variant outputMemReadBit.
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/expiry.h"
#include "base/messages.h"
#include "exchange/bits.h"
#include "exchange/call_clock.h"
#include "platform/process.h"
#include "shm/segment.h"

using namespace busxchg;

namespace {

int not_attached() {
    msg::not_initialized("outputMemRead", platform::process_id());
    return fail_with(ENXIO);
}

// The read with supervision on, byte by byte: a supervised byte whose
// deadline lies before its stamp takes its fallback first.
template <class Clock>
int supervised_read(ProtoMem *mem, int offset, int len, uint8_t *dst, int32_t *age, Clock &clock) {
    int result = 0;
    bool met = false;    // a supervised byte was read
    int32_t oldest = 0;  // oldest update_ms among them, kept only for age
    for (int i = 0; i < len; ++i) {
        const int n = offset + i;
        const OutByteCtl &ctl = mem->out_ctl[n];
        const int32_t timeout = ctl.timeout_ms;
        if (!byte_supervised(timeout, mem->touch_state[n])) {
            dst[i] = mem->output_mem[n];
            continue;
        }
        const int32_t updated = ctl.update_ms;
        if (age != nullptr && (!met || ms::before(updated, oldest))) oldest = updated;
        met = true;
        if (byte_expired(updated, timeout, clock.stamp())) {
            mem->output_mem[n] = ctl.fallback;
            result = 1;
        }
        dst[i] = mem->output_mem[n];
    }
    if (age != nullptr) *age = met ? oldest : clock.stamp();
    return result;
}

}  // namespace

extern "C" BUSXCHG_API int outputMemRead(int offset, int len, void *data, int32_t *age) {
    if (gProtoExchgTablePtr == nullptr) return not_attached();
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return fail_with(ENXIO);
    if (offset < 0 || len < 0 || offset > BUSXCHG_OUT_MEM_SIZE - len || (data == nullptr && len > 0))
        return fail_with(EINVAL);

    auto *dst = static_cast<uint8_t *>(data);
    if (mem->supervision_active == 0) {
        // No range was ever registered with a time-out: a plain copy, and
        // the age reference is left alone.
        if (len > 0) std::memcpy(dst, mem->output_mem + offset, static_cast<size_t>(len));
        return 0;
    }

    return with_call_clock([&](auto &clock) { return supervised_read(mem, offset, len, dst, age, clock); });
}

extern "C" BUSXCHG_API int outputMemReadBit(int bit_offset, int bit_count, void *bits, int32_t *age) {
    auto *caller = static_cast<uint8_t *>(bits);
    if (caller == nullptr) return fail_with(EINVAL);
    if (bit_count < 0) {  // a buffer of one byte at least, cleared as for every -1
        caller[0] = 0;
        return fail_with(EINVAL);
    }
    // The caller's buffer: one byte even for a bit_count of 0.
    const size_t caller_bytes = static_cast<size_t>((bit_count - 1) / 8 + 1);
    if (bit_offset < 0) {
        std::memset(caller, 0, caller_bytes);
        return fail_with(EINVAL);
    }

    const int s = bit_offset % 8;
    const int start = bit_offset / 8;
    const uint32_t touched = bits::mem_bytes(s, bit_count);
    const uint32_t bytes = touched > caller_bytes ? touched : static_cast<uint32_t>(caller_bytes);

    // The range check bounds the bytes by the output memory, so a stack
    // buffer will do; a successful read fills every byte of it that is used.
    int result;
    uint8_t tmp[BUSXCHG_OUT_MEM_SIZE];
    if (bytes <= BUSXCHG_OUT_MEM_SIZE && static_cast<uint32_t>(start) <= BUSXCHG_OUT_MEM_SIZE - bytes)
        result = outputMemRead(start, static_cast<int>(bytes), tmp, age);
    else  // past the output memory: refused as the byte read refuses it
        result = gProtoExchgTablePtr == nullptr ? not_attached() : fail_with(EINVAL);

    if (result < 0) {
        const KeepErrno keep;
        std::memset(caller, 0, caller_bytes);
        return result;
    }
    if (bit_count == 0)
        caller[0] = 0;
    else
        bits::mem_to_caller(tmp, s, bit_count, caller);
    return result;
}
