// Reading the own output memory under time-out supervision: outputMemRead
// and its bit variant outputMemReadBit.
#include <cerrno>
#include <cstring>

#include "exchange/bits.h"
#include "base/clock_mode.h"
#include "base/expiry.h"
#include "base/messages.h"
#include "shm/segment.h"

using namespace busxchg;

namespace {

int not_initialized() {
    msg::not_initialized("outputMemRead");
    errno = ENXIO;
    return -1;
}

// The byte-by-byte read with supervision on.  Per byte, every supervised
// byte is tested against a reading of its own; per call, against the one
// reading taken when the first supervised byte is met.
template <bool PerCall>
int supervised_read(ProtoMem *mem, int offset, int len, uint8_t *dst, int32_t *age) {
    int result = 0;
    bool met = false;      // a supervised byte was read
    int32_t oldest = 0;    // oldest update_ms among them, kept only for age
    int32_t now = 0;       // the call's reading, per call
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
        if constexpr (PerCall) {
            if (!met) now = sys_clock_ms();
        } else {
            now = sys_clock_ms();
        }
        met = true;
        if (byte_expired(updated, timeout, now)) {
            mem->output_mem[n] = ctl.fallback;
            result = 1;
        }
        dst[i] = mem->output_mem[n];
    }
    if (age != nullptr) *age = met ? oldest : sys_clock_ms();
    return result;
}

// Kept out of outputMemRead, so that its per-byte loop keeps every register
// it had before the per-call loop existed.
[[gnu::noinline]] int supervised_read_per_call(ProtoMem *mem, int offset, int len, uint8_t *dst, int32_t *age) {
    return supervised_read<true>(mem, offset, len, dst, age);
}

}  // namespace

extern "C" BUSXCHG_API int outputMemRead(int offset, int len, void *data, int32_t *age) {
    if (gProtoExchgTablePtr == nullptr) return not_initialized();
    ProtoMem *mem = own_mem();
    if (mem == nullptr) {
        errno = ENXIO;
        return -1;
    }
    if (offset < 0 || len < 0 || offset > BUSXCHG_OUT_MEM_SIZE - len || (data == nullptr && len > 0)) {
        errno = EINVAL;
        return -1;
    }

    auto *dst = static_cast<uint8_t *>(data);
    if (mem->supervision_active == 0) {
        // No range was ever registered with a time-out: a plain copy, and
        // the age reference is left alone.
        if (len > 0) std::memcpy(dst, mem->output_mem + offset, static_cast<size_t>(len));
        return 0;
    }

    if (clock_per_call()) return supervised_read_per_call(mem, offset, len, dst, age);
    return supervised_read<false>(mem, offset, len, dst, age);
}

extern "C" BUSXCHG_API int outputMemReadBit(int bit_offset, int bit_count, void *bits, int32_t *age) {
    auto *caller = static_cast<uint8_t *>(bits);
    if (bit_count < 0 || caller == nullptr) {  // no buffer of a known size
        errno = EINVAL;
        return -1;
    }
    // The caller's buffer: one byte even for a bit_count of 0.
    const size_t caller_bytes = static_cast<size_t>((bit_count - 1) / 8 + 1);
    if (bit_offset < 0) {
        std::memset(caller, 0, caller_bytes);
        errno = EINVAL;
        return -1;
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
        result = gProtoExchgTablePtr == nullptr ? not_initialized() : (errno = EINVAL, -1);

    if (result < 0) {
        const int err = errno;
        std::memset(caller, 0, caller_bytes);
        errno = err;
        return result;
    }
    if (bit_count == 0)
        caller[0] = 0;
    else
        bits::mem_to_caller(tmp, s, bit_count, caller);
    return result;
}
