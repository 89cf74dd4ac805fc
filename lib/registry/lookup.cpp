// Read-only access to the registry: readiness, list heads, walking a list,
// and turning range ids back into the own descriptors.
#include <cerrno>

#include "base/error.h"
#include "registry/registry.h"
#include "registry/walk.h"
#include "shm/owner_identity.h"

using namespace busxchg;

namespace {

bool valid_id(int range_id) { return range_id >= 0 && range_id < BUSXCHG_MAX_RANGES; }

// The walk a caller of protoNextMemRange is on: the range the last call
// returned and how many steps led there.  A call from that range goes on
// with the walk, a call from any other range starts one.  A sound list
// holds each descriptor once, so a walk that goes past the pool's size is
// going round a damaged list.
const MemRange *walk_at = nullptr;
int walk_steps = 0;

// The head of a list of protocol memory protocol_index; null with errno
// unchanged for an empty list, EINVAL when that memory is not attached.
MemRange *list_head(int protocol_index, uint32_t ProtoMem::*head) {
    ProtoMem *mem = proto_mem(protocol_index);
    if (mem == nullptr) return fail_with<MemRange *>(EINVAL);
    return seg::range_at(mem, seg::load(&(mem->*head)));
}

}  // namespace

extern "C" BUSXCHG_API int check_mem_range_ready(int protocol_index) {
    ProtoMem *mem = proto_mem(protocol_index);
    return mem != nullptr ? mem->ranges_ready : 0;
}

extern "C" BUSXCHG_API int check_mem_range_live(int protocol_index) {
    // Its answer is 0 or 1, like check_mem_range_ready's: the reason for a 0
    // goes into errno only.
    ProtoMem *mem = proto_mem(protocol_index);
    if (mem == nullptr) return fail_with(EINVAL) + 1;
    if (__atomic_load_n(&mem->ranges_ready, __ATOMIC_ACQUIRE) != 1) return 0;
    if (!platform::still_running(owner::load(mem))) return fail_with(ESRCH) + 1;
    return 1;
}

extern "C" BUSXCHG_API MemRange *get_input_range(int protocol_index) {
    return list_head(protocol_index, &ProtoMem::in_range_head);
}

extern "C" BUSXCHG_API MemRange *get_output_range(int protocol_index) {
    return list_head(protocol_index, &ProtoMem::out_range_head);
}

extern "C" BUSXCHG_API MemRange *protoNextMemRange(const MemRange *range) {
    ProtoMem *mem = seg::owner_of(range);
    if (mem == nullptr) return fail_with<MemRange *>(EINVAL);
    // Only a whole pool element has a link to follow.
    if (seg::range_at(mem, seg::offset_of(mem, range)) != range) return fail_with<MemRange *>(EINVAL);
    MemRange *next = seg::range_at(mem, seg::load(&range->link));
    const int steps = range == walk_at ? walk_steps + 1 : 1;
    walk_at = nullptr;
    if (next == nullptr) return nullptr;
    if (steps >= registry::kMaxRangeWalk) return fail_with<MemRange *>(ELOOP);
    walk_at = next;
    walk_steps = steps;
    return next;
}

extern "C" BUSXCHG_API MemRange *protoGetMemRange(int range_id) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr || !valid_id(range_id)) return fail_with<MemRange *>(EINVAL);
    return &mem->range_pool[range_id];
}

extern "C" BUSXCHG_API int protoGetRangePrivateData(int range_id) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr || !valid_id(range_id)) return 0;
    return mem->range_pool[range_id].private_data;
}

extern "C" BUSXCHG_API void *protoGetRangeUserBuf(int range_id) {
    return valid_id(range_id) ? registry::user_bufs[range_id] : fail_with<void *>(EINVAL);
}
