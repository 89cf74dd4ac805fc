// Sorted insertion into the input and output range lists.
#include "registry/registry.h"

namespace busxchg::registry {

void insert_sorted(ProtoMem *mem, MemRange *range, uint32_t *head) {
    const int32_t start = range->start;
    MemRange *prev = nullptr;
    const ListEnd end = for_each_range_in_list(mem, seg::load(head), [&](MemRange *cur, uint32_t) {
        if (seg::load(&cur->start) >= start) return false;
        prev = cur;
        return true;
    });
    // The walk ends at the first element not smaller, at the end of the
    // list, or at a link that names no descriptor: the list then ends with
    // range.
    MemRange *next = seg::range_at(mem, end.link);
    uint32_t *link = prev != nullptr ? &prev->link : head;
    range->link = seg::offset_of(mem, next);
    *link = seg::offset_of(mem, range);
}

}  // namespace busxchg::registry
