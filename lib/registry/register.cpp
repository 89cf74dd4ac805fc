// register_mem_in, register_mem_out (and register_mem_out_id, which gives
// the id of the range) and register_mem_done on the own protocol memory.  A registration either completes or changes nothing: every
// check is made before the first word is written.
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "registry/registry.h"
#include "shm/owner_identity.h"

using namespace busxchg;
using namespace busxchg::registry;

namespace {

// start + len - 1 without signed overflow; input addresses are not bounded.
int32_t last_byte(int start, int len) {
    return static_cast<int32_t>(static_cast<uint32_t>(start) + static_cast<uint32_t>(len) - 1u);
}

}  // namespace

extern "C" BUSXCHG_API int register_mem_in(int owner_key, int start, int len) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr || len < 0) return fail_with(EINVAL);
    MemRange *range = take_free_range(mem);
    if (range == nullptr) return fail_with(ENOSPC);
    range->start = start;
    range->end = last_byte(start, len);
    range->owner_key = owner_key;
    insert_sorted(mem, range, &mem->in_range_head);
    return 0;
}

namespace {

// register_mem_out, with the index of the descriptor it took (its range
// id) as the result in place of 0.
int register_out(int owner_key, int start, int len, int notify_mode, void *buf, uint16_t init_dir, int timeout_ms,
                 int private_data) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return fail_with(EINVAL);
    if (start < 0 || len < 0 || start > BUSXCHG_OUT_MEM_SIZE - len) return fail_with(EINVAL);
    if (timeout_ms != 0 && buf == nullptr) return fail_with(EINVAL);  // the fallbacks come from buf
    // The head is read once: another process may change it between the check
    // and the allocation.
    const uint32_t head = seg::load(&mem->free_range_head);
    if (seg::range_at(mem, head) == nullptr) return fail_with(ENOSPC);
    if (!free_nodes_at_least(mem, len)) return fail_with(ENOSPC);

    MemRange *range = take_free_range(mem, head);
    range->end = start + len - 1;
    range->private_data = private_data;
    range->state = 0;
    range->start = start;
    range->owner_key = owner_key;
    range->user_buf = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf));
    user_bufs[range_index(mem, range)] = buf;
    range->notify_mode = notify_mode;

    auto *bytes = static_cast<uint8_t *>(buf);
    uint8_t *out = mem->output_mem + start;
    if (init_dir == BUSXCHG_INIT_FROM_BUF) {
        if (bytes != nullptr)
            std::memmove(out, bytes, static_cast<size_t>(len));
        else
            std::memset(out, 0, static_cast<size_t>(len));
    } else if (init_dir == BUSXCHG_INIT_TO_BUF && bytes != nullptr) {
        std::memmove(bytes, out, static_cast<size_t>(len));
    }

    int32_t registered_ms = timeout_ms != 0 ? sys_clock_ms() : 0;
    uint32_t range_ref = seg::offset_of(mem, range);
    for (int i = 0; i < len; ++i) {
        RangeListNode *node = take_node(mem);
        if (node == nullptr) break;  // counted above; only a damaged free list ends early
        node->range = range_ref;
        OutByteCtl &ctl = mem->out_ctl[start + i];
        ctl.timeout_ms = timeout_ms;
        if (timeout_ms == 0) {
            ctl.fallback = 0;
        } else {
            ctl.fallback = bytes[i];
            ctl.update_ms = registered_ms;
            mem->supervision_active = 1;
        }
        node->next = seg::load(&ctl.range_list);
        ctl.range_list = seg::offset_of(mem, node);
    }

    insert_sorted(mem, range, &mem->out_range_head);
    const int id = range_index(mem, range);
    index_key(id, owner_key);
    return id;
}

}  // namespace

extern "C" BUSXCHG_API int register_mem_out(int owner_key, int start, int len, int notify_mode, void *buf,
                                            uint16_t init_dir, int timeout_ms, int private_data) {
    return register_out(owner_key, start, len, notify_mode, buf, init_dir, timeout_ms, private_data) < 0 ? -1 : 0;
}

extern "C" BUSXCHG_API int register_mem_out_id(int owner_key, int start, int len, int notify_mode, void *buf,
                                               uint16_t init_dir, int timeout_ms, int private_data) {
    return register_out(owner_key, start, len, notify_mode, buf, init_dir, timeout_ms, private_data);
}

extern "C" BUSXCHG_API void register_mem_done(void) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return;
    // Who said ready goes first: a writer that sees the flag sees the owner.
    platform::ProcessIdentity me;
    if (!platform::own_identity(&me)) me = {};
    owner::store(mem, me);
    __atomic_store_n(&mem->ranges_ready, 1, __ATOMIC_RELEASE);
}
