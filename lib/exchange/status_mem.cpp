// The 512-byte status memory of each protocol: statusMemWrite, statusMemSet
// and statusMemUpdateBit on the own memory, statusMemRead on any.
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "shm/segment.h"

using namespace busxchg;

namespace {

// offset .. offset + len - 1 lies in the status memory (len 0 may sit at
// the end); computed without overflow.
inline bool in_status_mem(int offset, int len) {
    return offset >= 0 && len >= 0 && offset <= BUSXCHG_STATUS_MEM_SIZE - len;
}

// The reason of a refusal: ENXIO when the memory is not attached in this
// process, EINVAL for a bad argument.
int refusal_errno(const ProtoMem *mem) { return mem == nullptr ? ENXIO : EINVAL; }

}  // namespace

extern "C" BUSXCHG_API int statusMemWrite(int offset, int len, const void *data) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr || !in_status_mem(offset, len) || (len > 0 && data == nullptr)) return fail_with(refusal_errno(mem));
    if (len > 0) std::memcpy(mem->status_mem + offset, data, static_cast<size_t>(len));
    return 0;
}

extern "C" BUSXCHG_API int statusMemSet(int offset, int len, int value) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr || !in_status_mem(offset, len)) return fail_with(refusal_errno(mem));
    std::memset(mem->status_mem + offset, static_cast<uint8_t>(value), static_cast<size_t>(len));
    return 0;
}

extern "C" BUSXCHG_API int statusMemUpdateBit(int bit, int on) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr || bit < 0 || bit >= 8 * BUSXCHG_STATUS_MEM_SIZE) return fail_with(refusal_errno(mem));
    uint8_t &byte = mem->status_mem[bit / 8];
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    byte = static_cast<uint8_t>(on != 0 ? byte | mask : byte & ~mask);
    return 0;
}

extern "C" BUSXCHG_API int statusMemRead(int protocol_index, int offset, int len, void *data) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) {
        return fail_with(EINVAL);
    }
    ProtoMem *mem = proto_mem(protocol_index);
    if (mem == nullptr || !in_status_mem(offset, len) || (len > 0 && data == nullptr)) return fail_with(refusal_errno(mem));
    if (len > 0) std::memcpy(data, mem->status_mem + offset, static_cast<size_t>(len));
    return 0;
}
