// Sorted insertion into the input and output range lists.
#include "registry/registry.h"

namespace busxchg::registry {

void insertRangeSorted(ProtoMem *mem, MemRange *range, uint32_t *head) {
    MemRange *prev = nullptr;
    MemRange *cur = seg::range_at(mem, *head);
    for (int steps = 0; cur != nullptr && cur->start < range->start && steps < kMaxRangeWalk; ++steps) {
        prev = cur;
        cur = seg::range_at(mem, cur->link);
    }
    uint32_t *link = prev != nullptr ? &prev->link : head;
    range->link = seg::offset_of(mem, cur);
    *link = seg::offset_of(mem, range);
}

}  // namespace busxchg::registry
