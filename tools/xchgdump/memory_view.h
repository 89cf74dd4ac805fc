// Reading the segments of a running system from a read-only mapping:
// copies of shared records, range list walks that stop at damage, and the
// supervision state of output bytes.  Shared by the dump, its JSON form and
// the watch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/expiry.h"
#include "busxchg.h"
#include "registry/walk.h"
#include "shm/links.h"
#include "text.h"

namespace xchgdump {

// A corrupt or cyclic list is shown up to the size of the pool.
constexpr size_t kMaxWalk = busxchg::registry::kMaxRangeWalk;

// Other processes write the segments while the tool reads them: every
// record is copied once and shown from the copy.
template <class T>
T load(const T &shared) {
    T copy;
    std::memcpy(&copy, &shared, sizeof copy);
    return copy;
}

struct RangeList {
    std::vector<MemRange> ranges;
    uint32_t bad_link = 0;  // a link that names no descriptor, where the walk stopped
    bool endless = false;   // more links than the pool has descriptors
};

inline RangeList walk(const ProtoMem *mem, uint32_t head) {
    RangeList list;
    const busxchg::registry::ListEnd end =
        busxchg::registry::for_each_range_in_list(mem, head, [&](const MemRange *r, uint32_t next) {
            list.ranges.push_back(load(*r));
            list.ranges.back().link = next;  // the link the walk follows
            return true;
        });
    if (end.bounded)
        list.endless = true;
    else
        list.bad_link = end.link;
    return list;
}

// Supervision state of the output bytes lo..hi (clipped to the memory).
struct ByteStats {
    bool any = false;         // at least one byte inside the output memory
    int32_t timeout = 0;      // timeout_ms of the first byte
    bool mixed = false;       // the bytes differ in timeout_ms
    bool supervised = false;  // a byte with a time-out and touch_state 0
    int32_t oldest = 0;       // oldest update_ms among the supervised bytes
    int expired = 0;          // supervised bytes past their deadline
    int touched = 0;          // bytes with a nonzero touch_state
};

inline ByteStats byte_stats(const ProtoMem *mem, int64_t first, int64_t last, int32_t now) {
    ByteStats s;
    int64_t lo = std::max<int64_t>(first, 0);
    int64_t hi = std::min<int64_t>(last, BUSXCHG_OUT_MEM_SIZE - 1);
    for (int64_t n = lo; n <= hi; ++n) {
        OutByteCtl ctl = load(mem->out_ctl[n]);
        uint8_t touch = load(mem->touch_state[n]);
        if (!s.any) {
            s.any = true;
            s.timeout = ctl.timeout_ms;
        } else if (ctl.timeout_ms != s.timeout) {
            s.mixed = true;
        }
        if (touch != 0) ++s.touched;
        if (!busxchg::byte_supervised(ctl.timeout_ms, touch)) continue;
        if (!s.supervised || busxchg::ms::before(ctl.update_ms, s.oldest)) s.oldest = ctl.update_ms;
        s.supervised = true;
        if (busxchg::byte_expired(ctl.update_ms, ctl.timeout_ms, now)) ++s.expired;
    }
    return s;
}

inline const char *mode_name(int32_t mode) {
    switch (mode) {
    case BUSXCHG_NOTIFY_CHANGED: return "changed";
    case BUSXCHG_NOTIFY_ALWAYS: return "always";
    case BUSXCHG_NOTIFY_PERIODIC: return "periodic";
    default: return "never";
    }
}

struct StateBit {
    uint32_t bit;
    const char *name;
};
inline constexpr StateBit kStateBits[] = {
    {BUSXCHG_STATE_WRITTEN, "written"},
    {BUSXCHG_STATE_CHANGED, "changed"},
    {BUSXCHG_STATE_QUEUED, "queued"},
    {BUSXCHG_STATE_HIT, "hit"},
};

}  // namespace xchgdump
