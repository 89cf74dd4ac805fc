// The range lists of the own memory: sorted insertion and unlinking, with
// this process's index of them.  The index only saves walks: every entry is
// checked against the shared records before it is used, and whatever fails
// the check is found by walking the list as without an index.
//
// The index describes one memory: it is dropped whenever the own memory is
// another one or is set up again, and each list's part of it whenever that
// list is found empty.  Per list it keeps, for every start in 0...4096 (all
// an output range can have), the last descriptor in list order that this
// process linked with that start, and a bitmap of the starts that have one:
// an insertion in any order finds the element it goes after by looking
// down the bitmap, a few words at most.  Starts outside 0...4096 (input
// ranges may have any) start their walk from the last insertion, so that
// ascending insertion of those walks no list either.
#include <cstring>
#include <initializer_list>

#include "registry/registry.h"

namespace busxchg::registry {

namespace {

constexpr int kBuckets = 4096;
constexpr int kStarts = BUSXCHG_OUT_MEM_SIZE + 1;  // starts 0...4096
constexpr int kWords = (kStarts + 63) / 64;

// Descriptors are named by 1 + their index, 0 for none, so that the index
// starts empty as zeroed memory.
using Ref = uint16_t;
constexpr Ref kNone = 0;
Ref ref(int k) { return static_cast<Ref>(k + 1); }

enum List : uint8_t { kIn, kOut };

struct ListIndex {
    // The era the list's entries carry: a new one each time the list is
    // found empty.  Eras are never 0 and never shared between lists; a
    // bitmap word of another era counts as empty.
    uint32_t era;
    Ref hint;      // the last descriptor inserted
    int32_t lowest;  // no indexed start lies below it
    Ref last_at[kStarts];
    uint64_t used[kWords];
    uint32_t used_era[kWords];
};

struct Index {
    // The memory described; null: nothing is indexed.
    const ProtoMem *mem;
    ListIndex list[2];
    uint32_t next_era;
    // Per descriptor: the era of the list it was linked into by this process
    // (0: none), the start it was linked with and the descriptor linked
    // before it (none: at the head).
    uint32_t era_of[BUSXCHG_MAX_RANGES];
    int32_t start[BUSXCHG_MAX_RANGES];
    Ref prev[BUSXCHG_MAX_RANGES];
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

bool in_domain(int32_t start) { return start >= 0 && start < kStarts; }

bool indexed(List l, int k) { return ix.era_of[k] != 0 && ix.era_of[k] == ix.list[l].era; }

// ---- the starts of one list ----------------------------------------------

uint64_t used_word(const ListIndex &li, int w) { return li.used_era[w] == li.era ? li.used[w] : 0; }

void set_used(ListIndex &li, int32_t start, bool on) {
    const int w = start >> 6;
    const uint64_t bit = uint64_t{1} << (start & 63);
    const uint64_t word = used_word(li, w);
    li.used[w] = on ? word | bit : word & ~bit;
    li.used_era[w] = li.era;
}

// The last indexed descriptor of the list with the greatest start below
// start (at most 4096 is looked at), or none.
Ref last_below(const ListIndex &li, int32_t start) {
    const int32_t top = (start > kStarts ? kStarts : start) - 1;  // the greatest start that may count
    if (top < li.lowest) return kNone;
    int w = top >> 6;
    uint64_t word = used_word(li, w);
    if ((top & 63) != 63) word &= (uint64_t{1} << ((top & 63) + 1)) - 1;
    for (const int last = li.lowest >> 6; word == 0 && w > last;) word = used_word(li, --w);
    return word != 0 ? li.last_at[w * 64 + 63 - __builtin_clzll(word)] : kNone;
}

void add_start(List l, int k, int32_t start) {
    ListIndex &li = ix.list[l];
    ix.start[k] = start;
    if (!in_domain(start)) return;
    if (start < li.lowest) li.lowest = start;
    // A new descriptor goes before those of an equal start: the last one
    // among them stays the last.
    if ((used_word(li, start >> 6) >> (start & 63) & 1) != 0 && li.last_at[start] != kNone &&
        indexed(l, li.last_at[start] - 1))
        return;
    li.last_at[start] = ref(k);
    set_used(li, start, true);
}

// Takes descriptor k out of the index of its list: the one linked before it
// becomes the last of its start when it has the same one.
void unindex(int k) {
    const uint32_t era = ix.era_of[k];
    ix.era_of[k] = 0;
    if (era == 0) return;  // not linked by this process, or dropped with its list
    const Ref p = ix.prev[k];
    ix.prev[k] = kNone;
    for (const List l : {kIn, kOut}) {
        ListIndex &li = ix.list[l];
        if (li.era != era) continue;
        const int32_t start = ix.start[k];
        if (in_domain(start) && li.last_at[start] == ref(k)) {
            if (p != kNone && p != ref(k) && indexed(l, p - 1) && ix.start[p - 1] == start)
                li.last_at[start] = p;
            else
                set_used(li, start, false);
        }
        if (li.hint == ref(k)) li.hint = kNone;
    }
}

// Starts list l anew: none of its entries is in force.
void new_era(List l) {
    ListIndex &li = ix.list[l];
    li.era = ix.next_era++;
    li.hint = kNone;
    li.lowest = kStarts;
}

// ---- entries and their checks --------------------------------------------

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
    ListIndex &li = ix.list[l];
    const int32_t start = range->start;
    const int k = range_index(mem, range);
    unindex(k);  // taking it from the free list did so already
    const uint32_t first = seg::load(head);
    if (first == 0) {  // none of the list's entries is in force
        new_era(l);
        if (l == kOut) forget_keys();
    }
    // The walk passes every element with a smaller start: in a sorted list
    // it passes the indexed ones with a smaller start too, so it starts at
    // the nearest of them that still stands where it was linked.
    MemRange *prev = nullptr;
    uint32_t from = first;
    const MemRange *front = seg::range_at(mem, first);
    if (front != nullptr && seg::load(&front->start) < start) {  // else it goes first
        // An indexed descriptor that stands where it was linked, with a
        // smaller start.
        auto usable = [&](Ref c) -> MemRange * {
            if (c == kNone || c == ref(k) || !linked(mem, head, c - 1)) return nullptr;
            MemRange *r = &mem->range_pool[c - 1];
            return seg::load(&r->start) < start ? r : nullptr;
        };
        // The last insertion, when range goes right after it (ascending
        // insertion); else the nearer of it and the bitmap's.
        MemRange *hint = usable(li.hint);
        if (hint != nullptr) {
            const MemRange *after = seg::range_at(mem, seg::load(&hint->link));
            if (after == nullptr || seg::load(&after->start) >= start) prev = hint;
        }
        if (prev == nullptr) {
            prev = usable(last_below(li, start));
            if (hint != nullptr && (prev == nullptr || seg::load(&hint->start) > seg::load(&prev->start))) prev = hint;
        }
        if (prev != nullptr) from = seg::load(&prev->link);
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
    ix.era_of[k] = li.era;
    add_start(l, k, start);
    li.hint = ref(k);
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
