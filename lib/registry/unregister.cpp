// unregister_mem_out: every output range with the key goes back to the
// free lists, its nodes unlinked from the bytes it covered.  The bytes keep
// their data, time-out, fallback and time stamp.
//
// The work of one call is bounded by what a sound memory holds, whatever the
// shared words say: one walk of the output range list (at most 4096
// descriptors), then one walk of each byte covered by a removed range, at
// most 8192 nodes in all (each node of a sound memory lies in one byte's
// list).  The freed nodes still go to the free list in the order of removing
// range by range, byte by byte, so a sound memory ends as if each range had
// been removed on its own.
#include <cstring>

#include "registry/registry.h"

using namespace busxchg;
using namespace busxchg::registry;

namespace {

// Process-local scratch of one call (the library is used from one thread).
// Between calls every word of order and cover is 0: a call clears again
// only what it set, so its cost follows the ranges it removes, not the pool.
struct Scratch {
    uint16_t order[BUSXCHG_MAX_RANGES];         // 1 + position of a removed range, 0 for the others
    uint16_t removed[BUSXCHG_MAX_RANGES];       // the removed ranges' indexes, by position
    int32_t cover[BUSXCHG_OUT_MEM_SIZE + 1];    // removed ranges starting minus ending at a byte
    int lo, hi;                                 // the bytes removed ranges cover: lo..hi
    uint16_t freed[BUSXCHG_MAX_NODES];          // unlinked nodes, in the order met
    uint16_t freed_order[BUSXCHG_MAX_NODES];    // the position of each one's range
    uint16_t sorted[BUSXCHG_MAX_NODES];
    int32_t first_of[BUSXCHG_MAX_RANGES + 1];   // start of each position's nodes in sorted
};
Scratch scratch;

// Unlinks the removed ranges' descriptors from the output range list in list
// order, pushing each at the front of the free list; records their positions
// and the bytes they cover.  The number removed.
int unlink_ranges(ProtoMem *mem, int owner_key) {
    int removed = 0;
    MemRange *kept = nullptr;
    for_each_range_in_list(mem, seg::load(&mem->out_range_head), [&](MemRange *range, uint32_t link) {
        const int k = range_index(mem, range);
        if (seg::load(&range->owner_key) != owner_key || scratch.order[k] != 0) {
            kept = range;  // a descriptor met twice (a cycle) is not removed twice
            return true;
        }
        scratch.removed[removed] = static_cast<uint16_t>(k);
        scratch.order[k] = static_cast<uint16_t>(++removed);
        // Only bytes of the output memory can hold its nodes.
        const int32_t start = seg::load(&range->start), end = seg::load(&range->end);
        const int first = start < 0 ? 0 : start;
        const int last = end >= BUSXCHG_OUT_MEM_SIZE ? BUSXCHG_OUT_MEM_SIZE - 1 : end;
        if (first <= last) {
            ++scratch.cover[first];
            --scratch.cover[last + 1];
            if (first < scratch.lo) scratch.lo = first;
            if (last > scratch.hi) scratch.hi = last;
        }
        if (kept == nullptr)
            mem->out_range_head = link;
        else
            kept->link = link;
        release_range(mem, range);
        return true;
    });
    return removed;
}

// Unlinks, from the list of every output byte covered by a removed range,
// each node that names a removed range; at most kMaxNodeWalk nodes are
// visited in all.  The number unlinked.
int unlink_nodes(ProtoMem *mem) {
    int visits = kMaxNodeWalk;
    int freed = 0;
    int depth = 0;
    for (int byte = scratch.lo; byte <= scratch.hi && visits > 0; ++byte) {
        depth += scratch.cover[byte];
        if (depth <= 0) continue;
        OutByteCtl &ctl = mem->out_ctl[byte];
        RangeListNode *prev = nullptr;
        for_each_range_of_byte(mem, &ctl, visits, [&](RangeListNode *node, uint32_t k, uint32_t next) {
            if (k < BUSXCHG_MAX_RANGES && scratch.order[k] != 0 && freed < BUSXCHG_MAX_NODES) {
                if (prev == nullptr)
                    ctl.range_list = next;
                else
                    prev->next = next;
                scratch.freed[freed] = static_cast<uint16_t>(node - mem->node_pool);
                scratch.freed_order[freed] = static_cast<uint16_t>(scratch.order[k] - 1);
                ++freed;
            } else {
                prev = node;
            }
            return true;
        });
    }
    return freed;
}

}  // namespace

extern "C" BUSXCHG_API void unregister_mem_out(int owner_key) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return;
    scratch.lo = BUSXCHG_OUT_MEM_SIZE;
    scratch.hi = -1;

    const int removed = unlink_ranges(mem, owner_key);
    if (removed == 0) return;
    const int freed = unlink_nodes(mem);
    for (int p = 0; p < removed; ++p) scratch.order[scratch.removed[p]] = 0;
    if (scratch.lo <= scratch.hi)
        std::memset(&scratch.cover[scratch.lo], 0, sizeof(int32_t) * static_cast<size_t>(scratch.hi - scratch.lo + 2));

    // Range by range in list order, and within a range in the order met
    // (bytes ascending, list order): a stable counting sort by position.
    std::memset(scratch.first_of, 0, sizeof(int32_t) * static_cast<size_t>(removed + 1));
    for (int i = 0; i < freed; ++i) ++scratch.first_of[scratch.freed_order[i] + 1];
    for (int p = 0; p < removed; ++p) scratch.first_of[p + 1] += scratch.first_of[p];
    for (int i = 0; i < freed; ++i) scratch.sorted[scratch.first_of[scratch.freed_order[i]]++] = scratch.freed[i];
    for (int i = 0; i < freed; ++i) release_node(mem, &mem->node_pool[scratch.sorted[i]]);
}
