// The range lists of the own memory: sorted insertion and unlinking, with
// this process's index of them.  The index only saves walks: every entry is
// checked against the shared records before it is used, and whatever fails
// the check is found by walking the list as without an index.
//
// The index describes one memory: it is dropped whenever the own memory is
// another one or is set up again, and each list's part of it whenever that
// list is found empty.  Per list it keeps the starts of the descriptors this
// process linked in a search tree (a treap in fixed arrays), so that an
// insertion in any order finds the element it goes after in O(log n).
#include <cstring>
#include <initializer_list>

#include "registry/registry.h"

namespace busxchg::registry {

namespace {

constexpr int kBuckets = 4096;

// Descriptors are named by 1 + their index, 0 for none, so that the index
// starts empty as zeroed memory.
using Ref = uint16_t;
constexpr Ref kNone = 0;
Ref ref(int k) { return static_cast<Ref>(k + 1); }

enum List : uint8_t { kIn, kOut };

struct Index {
    // The memory described; null: nothing is indexed.
    const ProtoMem *mem;
    // Per list: the era its entries carry (a new one each time the list is
    // found empty; eras are never 0 and never shared between lists) and the
    // root of its tree.
    uint32_t era[2];
    Ref root[2];
    uint32_t next_era;
    // Per descriptor: the era of the list it was linked into by this process
    // (0: none), the descriptor linked before it (none: at the head), and its
    // place in the list's tree: the start it was linked with and the order of
    // its insertion (among equal starts the newest stands first).
    uint32_t era_of[BUSXCHG_MAX_RANGES];
    Ref prev[BUSXCHG_MAX_RANGES];
    int32_t start[BUSXCHG_MAX_RANGES];
    uint32_t seq[BUSXCHG_MAX_RANGES];
    Ref left[BUSXCHG_MAX_RANGES], right[BUSXCHG_MAX_RANGES];
    uint32_t next_seq;
    // For an output range, the key it was registered under and the next one
    // in its key's bucket.
    bool keyed[BUSXCHG_MAX_RANGES];
    int32_t key[BUSXCHG_MAX_RANGES];
    Ref next_in_bucket[BUSXCHG_MAX_RANGES];
    Ref bucket[kBuckets];
};
Index ix;

uint32_t bucket_of(int32_t key) { return (static_cast<uint32_t>(key) * 2654435761u) >> 20; }

List list_of(const ProtoMem *mem, const uint32_t *head) { return head == &mem->in_range_head ? kIn : kOut; }

// ---- the tree of one list ------------------------------------------------

// A fixed pseudo-random priority per descriptor keeps the tree balanced in
// expectation whatever the order of the starts.
uint32_t priority(Ref r) {
    uint32_t x = r * 0x9E3779B1u;
    x ^= x >> 15;
    x *= 0x85EBCA77u;
    return x ^ (x >> 13);
}

// Tree order: by start, and among equal starts newest first, as in the list.
bool before(Ref a, Ref b) {
    const int i = a - 1, j = b - 1;
    return ix.start[i] != ix.start[j] ? ix.start[i] < ix.start[j] : ix.seq[i] > ix.seq[j];
}

// Splits tree t into the elements before r and the others.
void split(Ref t, Ref r, Ref &lo, Ref &hi) {
    if (t == kNone) {
        lo = hi = kNone;
    } else if (before(t, r)) {
        split(ix.right[t - 1], r, ix.right[t - 1], hi);
        lo = t;
    } else {
        split(ix.left[t - 1], r, lo, ix.left[t - 1]);
        hi = t;
    }
}

// Joins two trees whose elements are all in order (every one of a before b's).
Ref merge(Ref a, Ref b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    if (priority(a) > priority(b)) {
        ix.right[a - 1] = merge(ix.right[a - 1], b);
        return a;
    }
    ix.left[b - 1] = merge(a, ix.left[b - 1]);
    return b;
}

void tree_insert(List l, int k, int32_t start) {
    const Ref r = ref(k);
    ix.start[k] = start;
    ix.seq[k] = ++ix.next_seq;
    ix.left[k] = ix.right[k] = kNone;
    Ref lo, hi;
    split(ix.root[l], r, lo, hi);
    ix.root[l] = merge(merge(lo, r), hi);
}

// Removes descriptor k from the tree of list l, where it stands.
void tree_erase(List l, int k) {
    const Ref r = ref(k);
    Ref *at = &ix.root[l];
    while (*at != kNone && *at != r) at = before(r, *at) ? &ix.left[*at - 1] : &ix.right[*at - 1];
    if (*at == r) *at = merge(ix.left[k], ix.right[k]);
}

// The last element in tree order of list l with a start below start.
Ref last_before(List l, int32_t start) {
    Ref found = kNone;
    for (Ref t = ix.root[l]; t != kNone;) {
        if (ix.start[t - 1] < start) {
            found = t;
            t = ix.right[t - 1];
        } else {
            t = ix.left[t - 1];
        }
    }
    return found;
}

// ---- entries and their checks --------------------------------------------

bool indexed(List l, int k) { return ix.era_of[k] != 0 && ix.era_of[k] == ix.era[l]; }

// Takes descriptor k out of the index of its list.
void unindex(int k) {
    for (const List l : {kIn, kOut})
        if (indexed(l, k)) tree_erase(l, k);
    ix.era_of[k] = 0;
    ix.prev[k] = kNone;
}

// Starts list l anew: none of its entries is in force.
void new_era(List l) {
    ix.era[l] = ix.next_era++;
    ix.root[l] = kNone;
}

// The word that links descriptor k into its list, as this process linked it.
uint32_t *link_to(ProtoMem *mem, uint32_t *head, int k) {
    const Ref p = ix.prev[k];
    return p == kNone ? head : &mem->range_pool[p - 1].link;
}

// Whether descriptor k still stands in the list at *head where this process
// linked it: it was linked there in the list's present era, after a
// descriptor of that era too (or at the head), and the word before it names
// it.
bool linked(ProtoMem *mem, uint32_t *head, int k) {
    const List l = list_of(mem, head);
    const Ref p = ix.prev[k];
    if (!indexed(l, k) || p == ref(k) || (p != kNone && !indexed(l, p - 1))) return false;
    return seg::load(link_to(mem, head, k)) == seg::range_off(k);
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

void forget_keys() {
    std::memset(ix.keyed, 0, sizeof ix.keyed);
    std::memset(ix.bucket, 0, sizeof ix.bucket);
}

// Makes the index describe mem: dropped when it described another memory.
void describe(const ProtoMem *mem) {
    if (ix.mem != mem) reset_index(mem);
}

}  // namespace

void reset_index(const ProtoMem *mem) {
    std::memset(&ix, 0, sizeof ix);
    ix.mem = mem;
    ix.next_era = 1;
    new_era(kIn);
    new_era(kOut);
}

void forget_memory(const ProtoMem *mem) {
    if (ix.mem == mem) reset_index(nullptr);
}

void reset_keys(const ProtoMem *mem) {
    describe(mem);
    forget_keys();
    new_era(kOut);
}

void forget_range(const ProtoMem *mem, int k) {
    describe(mem);
    drop_key(k);
    unindex(k);
}

void insert_sorted(ProtoMem *mem, MemRange *range, uint32_t *head) {
    describe(mem);
    const List l = list_of(mem, head);
    const int32_t start = range->start;
    const int k = range_index(mem, range);
    unindex(k);
    const uint32_t first = seg::load(head);
    if (first == 0) {  // none of the list's entries is in force
        new_era(l);
        if (l == kOut) forget_keys();
    }
    // The walk passes every element with a smaller start: in a sorted list
    // it passes the last indexed one with a smaller start too, so it starts
    // there when that still stands where it was linked.
    MemRange *prev = nullptr;
    uint32_t from = first;
    const Ref after = first != 0 ? last_before(l, start) : kNone;
    if (after != kNone && linked(mem, head, after - 1) && seg::load(&mem->range_pool[after - 1].start) < start) {
        prev = &mem->range_pool[after - 1];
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
    ix.era_of[k] = ix.era[l];
    tree_insert(l, k, start);
    if (next != nullptr) ix.prev[range_index(mem, next)] = ref(k);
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
    if (ix.mem != mem) {
        reset_index(mem);
        return false;
    }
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
    describe(mem);
    const int k = range_index(mem, range);
    const uint32_t next_off = seg::load(&range->link);
    *link = next_off;
    if (const MemRange *next = seg::range_at(mem, next_off)) ix.prev[range_index(mem, next)] = ix.prev[k];
    drop_key(k);
    unindex(k);
}

void index_kept(ProtoMem *mem, const MemRange *range, const MemRange *prev) {
    describe(mem);
    ix.prev[range_index(mem, range)] = prev != nullptr ? ref(range_index(mem, prev)) : kNone;
}

}  // namespace busxchg::registry
