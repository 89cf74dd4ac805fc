// The range lists of the own memory: sorted insertion and unlinking, with
// this process's index of them.  The index only saves walks: every entry is
// checked against the shared records before it is used, and whatever fails
// the check is found by walking the list as without an index.
#include <cstring>

#include "registry/registry.h"

namespace busxchg::registry {

namespace {

constexpr int kBuckets = 4096;

// Descriptors are named by 1 + their index, 0 for none, so that the index
// starts empty as zeroed memory.
using Ref = uint16_t;
constexpr Ref kNone = 0;
Ref ref(int k) { return static_cast<Ref>(k + 1); }

struct Index {
    // Per descriptor: the descriptor this process linked it after (none: at
    // the head of its list), and, for an output range, the key it was
    // registered under and the next one in its key's bucket.
    Ref prev[BUSXCHG_MAX_RANGES];
    bool keyed[BUSXCHG_MAX_RANGES];
    int32_t key[BUSXCHG_MAX_RANGES];
    Ref next_in_bucket[BUSXCHG_MAX_RANGES];
    Ref bucket[kBuckets];
    // The last descriptor inserted into each list, where the next ascending
    // insertion starts its walk.
    Ref hint_in, hint_out;
};
Index ix;

uint32_t bucket_of(int32_t key) { return (static_cast<uint32_t>(key) * 2654435761u) >> 20; }

Ref &hint_of(const ProtoMem *mem, const uint32_t *head) {
    return head == &mem->in_range_head ? ix.hint_in : ix.hint_out;
}

// The word that links descriptor k into its list, as this process linked it.
uint32_t *link_to(ProtoMem *mem, uint32_t *head, int k) {
    const Ref p = ix.prev[k];
    return p == kNone ? head : &mem->range_pool[p - 1].link;
}

// Whether descriptor k still stands in the list at *head where this process
// linked it: the word before it names it.
bool linked(ProtoMem *mem, uint32_t *head, int k) {
    return ix.prev[k] != ref(k) && seg::load(link_to(mem, head, k)) == seg::range_off(k);
}

void drop_key(int k) {
    if (!ix.keyed[k]) return;
    ix.keyed[k] = false;
    Ref *at = &ix.bucket[bucket_of(ix.key[k])];
    for (int left = BUSXCHG_MAX_RANGES; *at != kNone && left > 0; --left) {
        if (*at == ref(k)) {
            *at = ix.next_in_bucket[k];
            return;
        }
        at = &ix.next_in_bucket[*at - 1];
    }
}

}  // namespace

void reset_index() { std::memset(&ix, 0, sizeof ix); }

void reset_keys() {
    std::memset(ix.keyed, 0, sizeof ix.keyed);
    std::memset(ix.bucket, 0, sizeof ix.bucket);
    ix.hint_out = kNone;
}

void forget_range(int k) {
    drop_key(k);
    if (ix.hint_in == ref(k)) ix.hint_in = kNone;
    if (ix.hint_out == ref(k)) ix.hint_out = kNone;
}

void insert_sorted(ProtoMem *mem, MemRange *range, uint32_t *head) {
    const int32_t start = range->start;
    const int k = range_index(mem, range);
    const uint32_t first = seg::load(head);
    if (first == 0 && head == &mem->out_range_head) reset_keys();  // none of them is in force
    Ref &hint = hint_of(mem, head);
    // The walk passes every element with a smaller start: in a sorted list
    // it passes the hint too, when the hint starts before range.
    MemRange *prev = nullptr;
    uint32_t from = first;
    if (first != 0 && hint != kNone && hint != ref(k) && linked(mem, head, hint - 1) &&
        seg::load(&mem->range_pool[hint - 1].start) < start) {
        prev = &mem->range_pool[hint - 1];
        from = seg::load(&prev->link);
    }
    const ListEnd end = for_each_range_in_list(mem, from, [&](MemRange *cur, uint32_t) {
        if (seg::load(&cur->start) >= start) return false;
        prev = cur;
        return true;
    });
    // The walk ends at the first element not smaller, at the end of the
    // list, or at a link that names no descriptor: the list then ends with
    // range.
    MemRange *next = seg::range_at(mem, end.link);
    if (next == range) next = nullptr;  // handed out while still linked (a damaged free list): no cycle of one
    range->link = seg::offset_of(mem, next);
    *(prev != nullptr ? &prev->link : head) = seg::offset_of(mem, range);
    ix.prev[k] = prev != nullptr ? ref(range_index(mem, prev)) : kNone;
    if (next != nullptr) ix.prev[range_index(mem, next)] = ref(k);
    hint = ref(k);
}

void index_key(int k, int32_t key) {
    drop_key(k);
    ix.keyed[k] = true;
    ix.key[k] = key;
    Ref &first = ix.bucket[bucket_of(key)];
    ix.next_in_bucket[k] = first;
    first = ref(k);
}

void drop_keys(int32_t key) {
    Ref *at = &ix.bucket[bucket_of(key)];
    for (int left = BUSXCHG_MAX_RANGES; *at != kNone && left > 0; --left) {
        const int k = *at - 1;
        if (ix.key[k] == key) {
            ix.keyed[k] = false;
            *at = ix.next_in_bucket[k];
        } else {
            at = &ix.next_in_bucket[k];
        }
    }
}

bool first_indexed_range(ProtoMem *mem, int32_t key, MemRange **before, int *count) {
    // List order is by start and, among equal starts, newest first, as
    // sorted insertion puts them; a bucket holds its ranges newest first.
    int first = -1, n = 0;
    int32_t first_start = 0;
    Ref r = ix.bucket[bucket_of(key)];
    for (int left = BUSXCHG_MAX_RANGES; r != kNone && left > 0; --left, r = ix.next_in_bucket[r - 1]) {
        const int k = r - 1;
        if (ix.key[k] != key) continue;
        ++n;
        const int32_t start = seg::load(&mem->range_pool[k].start);
        if (first < 0 || start < first_start) {
            first = k;
            first_start = start;
        }
    }
    if (first < 0 || seg::load(&mem->range_pool[first].owner_key) != key || !linked(mem, &mem->out_range_head, first))
        return false;
    *before = ix.prev[first] == kNone ? nullptr : &mem->range_pool[ix.prev[first] - 1];
    *count = n;
    return true;
}

void unlink_output_range(ProtoMem *mem, uint32_t *link, MemRange *range) {
    const int k = range_index(mem, range);
    const uint32_t next_off = seg::load(&range->link);
    *link = next_off;
    if (const MemRange *next = seg::range_at(mem, next_off)) ix.prev[range_index(mem, next)] = ix.prev[k];
    if (ix.hint_out == ref(k)) ix.hint_out = ix.prev[k];
    drop_key(k);
    ix.prev[k] = kNone;
}

void index_kept(ProtoMem *mem, const MemRange *range, const MemRange *prev) {
    ix.prev[range_index(mem, range)] = prev != nullptr ? ref(range_index(mem, prev)) : kNone;
}

}  // namespace busxchg::registry
