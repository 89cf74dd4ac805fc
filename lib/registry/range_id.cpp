// register_mem_out_id: register_mem_out with the id of the range it took.
#include "base/error.h"
#include "registry/registry.h"

using namespace busxchg;
using namespace busxchg::registry;

extern "C" BUSXCHG_API int register_mem_out_id(int owner_key, int start, int len, int notify_mode, void *buf,
                                               uint16_t init_dir, int timeout_ms, int private_data) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return fail_with(EINVAL);
    // register_mem_out takes the descriptor the free list's head names when
    // it starts.  Only this process changes its own free list, so that is
    // the head read here, unless another process wrote it in between.
    MemRange *range = seg::range_at(mem, seg::load(&mem->free_range_head));
    if (register_mem_out(owner_key, start, len, notify_mode, buf, init_dir, timeout_ms, private_data) != 0)
        return -1;
    // The descriptor is checked against what the call wrote into it: the
    // buffer recorded in this process and the shared words (a foreign write
    // between the two reads of the head took another one).
    if (range == nullptr || user_bufs[range_index(mem, range)] != buf || seg::load(&range->start) != start ||
        seg::load(&range->end) != start + len - 1 || seg::load(&range->owner_key) != owner_key ||
        seg::load(&range->notify_mode) != notify_mode || seg::load(&range->private_data) != private_data ||
        seg::range_at(mem, seg::load(&mem->free_range_head)) == range)
        return fail_with(EIO);
    return range_index(mem, range);
}
