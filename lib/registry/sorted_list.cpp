// Sorted insertion into the input and output range lists.
#include "registry/registry.h"

namespace busxchg::registry {

void insertRangeSorted(ProtoMem *mem, MemRange *range, uint32_t *head) {
    const int32_t start = range->start;
    MemRange *prev = nullptr;
    MemRange *cur = seg::range_at(mem, seg::load(head));
    for (int steps = 0; cur != nullptr && seg::load(&cur->start) < start && steps < kMaxRangeWalk; ++steps) {
        prev = cur;
        cur = seg::range_at(mem, seg::load(&cur->link));
    }
    uint32_t *link = prev != nullptr ? &prev->link : head;
    range->link = seg::offset_of(mem, cur);
    *link = seg::offset_of(mem, range);
}

}  // namespace busxchg::registry
