// unregister_mem_out: every output range with the key goes back to the
// free lists, its nodes unlinked from the bytes it covered.  The bytes keep
// their data, time-out, fallback and time stamp.
//
// The ranges are removed one by one in list order, each one's nodes byte by
// byte, each pushed at the front of its free list as it goes, so the free
// lists end in the order of a range-by-range removal.  The ranges of the key come from this
// process's index, checked against the shared records, or, when the check
// fails, from one walk of the output range list.  The work of one call is
// bounded by what a sound memory holds, whatever the shared words say: at
// most 4096 descriptors walked, every output byte walked at most once and
// at most 8192 nodes visited in all.
#include "registry/registry.h"

using namespace busxchg;
using namespace busxchg::registry;

namespace {

// Process-local state of one call (the library is used from one thread).
// A byte is walked once, for the first removed range that covers it; the
// nodes found there for removed ranges further on wait in a chain of their
// range until its turn.  Between calls every range's state is kKept and
// every chain empty.
enum State : uint8_t { kKept, kWaiting, kDone };
struct Removal {
    State state[BUSXCHG_MAX_RANGES];
    uint16_t ranges[BUSXCHG_MAX_RANGES];  // the removed ranges, in list order
    // The chain of each range's waiting nodes, by 1 + node index (0: none).
    uint16_t first[BUSXCHG_MAX_RANGES], last[BUSXCHG_MAX_RANGES];
    uint16_t next[BUSXCHG_MAX_NODES];
};
Removal removal;

// Collects the ranges with the key into removal.ranges, unlinking them from
// the output range list, by walking it from the range after before (null:
// from the head) until wanted ones are found: their number.
int unlink_ranges(ProtoMem *mem, int owner_key, MemRange *before, int wanted) {
    drop_keys(owner_key);
    int count = 0;
    MemRange *kept = before;
    const uint32_t from = seg::load(before == nullptr ? &mem->out_range_head : &before->link);
    for_each_range_in_list(mem, from, [&](MemRange *range, uint32_t) {
        if (count == wanted) return false;
        const int k = range_index(mem, range);
        if (seg::load(&range->owner_key) != owner_key || removal.state[k] != kKept) {
            index_kept(mem, range, kept);
            kept = range;  // a descriptor met twice (a cycle) is not removed twice
            return true;
        }
        removal.state[k] = kWaiting;
        removal.ranges[count++] = static_cast<uint16_t>(k);
        unlink_output_range(mem, kept == nullptr ? &mem->out_range_head : &kept->link, range);
        return true;
    });
    return count;
}

// Unlinks from the list of output byte n every node naming a removed range:
// range k's are freed at once, those of ranges still waiting are set aside.
void unlink_nodes_of_byte(ProtoMem *mem, int n, int k, int &visits) {
    OutByteCtl &ctl = mem->out_ctl[n];
    RangeListNode *prev = nullptr;
    for_each_range_of_byte(mem, &ctl, visits, [&](RangeListNode *node, uint32_t owner, uint32_t next) {
        if (owner >= BUSXCHG_MAX_RANGES || removal.state[owner] == kKept) {
            prev = node;
            return true;
        }
        *(prev == nullptr ? &ctl.range_list : &prev->next) = next;
        if (owner == static_cast<uint32_t>(k) || removal.state[owner] == kDone) {
            release_node(mem, node);
            return true;
        }
        const auto j = static_cast<uint16_t>(node - mem->node_pool + 1);
        if (removal.first[owner] == 0)
            removal.first[owner] = j;
        else
            removal.next[removal.last[owner] - 1] = j;
        removal.last[owner] = j;
        removal.next[j - 1] = 0;
        return true;
    });
}

}  // namespace

extern "C" BUSXCHG_API void unregister_mem_out(int owner_key) {
    ProtoMem *mem = own_mem();
    if (mem == nullptr) return;
    if (seg::load(&mem->out_range_head) == 0) {
        reset_keys(mem);
        return;
    }
    // From the first range of the key on, as the index has it; from the
    // head when the index cannot say.
    MemRange *before = nullptr;
    int wanted = BUSXCHG_MAX_RANGES;
    if (!first_indexed_range(mem, owner_key, &before, &wanted)) before = nullptr, wanted = BUSXCHG_MAX_RANGES;
    const int count = unlink_ranges(mem, owner_key, before, wanted);

    int visits = kMaxNodeWalk;
    int walked = -1;  // bytes up to here were walked for an earlier range
    for (int i = 0; i < count; ++i) {
        const int k = removal.ranges[i];
        MemRange *range = &mem->range_pool[k];
        // Its nodes in the bytes walked already, in the order they were met.
        for (uint16_t j = removal.first[k]; j != 0; j = removal.next[j - 1]) release_node(mem, &mem->node_pool[j - 1]);
        removal.first[k] = 0;
        removal.state[k] = kDone;
        // Then the bytes not walked yet; only bytes of the output memory can
        // hold its nodes.
        const int32_t start = seg::load(&range->start), end = seg::load(&range->end);
        const int first = start <= walked ? walked + 1 : start < 0 ? 0 : start;
        const int last = end >= BUSXCHG_OUT_MEM_SIZE ? BUSXCHG_OUT_MEM_SIZE - 1 : end;
        for (int n = first; n <= last && visits > 0; ++n) unlink_nodes_of_byte(mem, n, k, visits);
        if (last > walked) walked = last;
        release_range(mem, range);
    }
    for (int i = 0; i < count; ++i) removal.state[removal.ranges[i]] = kKept;
}
