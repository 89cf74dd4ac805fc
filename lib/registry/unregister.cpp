// unregister_mem_out: every output range with the key goes back to the
// free lists, its nodes unlinked from the bytes it covered.  The bytes keep
// their data, time-out, fallback and time stamp.
#include "registry/registry.h"

using namespace busxchg;
using namespace busxchg::registry;

namespace {

// Unlinks every node of byte n that points at range_ref, pushing each at the
// front of the free node list.
void unlink_byte(ProtoMem *mem, OutByteCtl &ctl, uint32_t range_ref) {
    RangeListNode *prev = nullptr;
    RangeListNode *node = seg::node_at(mem, ctl.range_list);
    for (int steps = 0; node != nullptr && steps < kMaxNodeWalk; ++steps) {
        RangeListNode *next = seg::node_at(mem, node->next);
        if (node->range == range_ref) {
            if (prev == nullptr)
                ctl.range_list = node->next;
            else
                prev->next = node->next;
            release_node(mem, node);
        } else {
            prev = node;
        }
        node = next;
    }
}

}  // namespace

extern "C" BUSXCHG_API void unregister_mem_out(int owner_key) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return;
    MemRange *kept = nullptr;
    MemRange *range = seg::range_at(mem, mem->out_range_head);
    for (int steps = 0; range != nullptr && steps < kMaxRangeWalk; ++steps) {
        MemRange *next = seg::range_at(mem, range->link);
        if (range->owner_key != owner_key) {
            kept = range;
            range = next;
            continue;
        }
        uint32_t range_ref = seg::offset_of(mem, range);
        // Only bytes of the output memory can hold its nodes.
        int first = range->start < 0 ? 0 : range->start;
        int last = range->end >= BUSXCHG_OUT_MEM_SIZE ? BUSXCHG_OUT_MEM_SIZE - 1 : range->end;
        for (int n = first; n <= last; ++n) unlink_byte(mem, mem->out_ctl[n], range_ref);

        if (kept == nullptr)
            mem->out_range_head = range->link;
        else
            kept->link = range->link;
        release_range(mem, range);
        range = next;
    }
}
