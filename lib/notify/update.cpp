// Marking the ranges hit by a written destination byte and queuing them on
// the update range info list.
#include <cstdio>
#include <cstdlib>

#include "notify/notify.h"
#include "notify/range_info.h"
#include "notify/range_state.h"
#include "shm/segment.h"

namespace busxchg {
namespace notify {

RangeInfoList range_info;
void *(*range_info_alloc)(size_t size) = std::malloc;

namespace {

// One bit per descriptor of every protocol memory.
uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

// The mark word and bit of a range of protocol memory `protocol`; null when
// the range does not lie in that memory's pool.
uint32_t *queued_word(int protocol, const MemRange *range, uint32_t *bit) {
    const ProtoMem *mem = proto_mem(protocol);
    if (mem == nullptr || range < mem->range_pool || range >= mem->range_pool + BUSXCHG_MAX_RANGES)
        return nullptr;
    auto k = static_cast<uint32_t>(range - mem->range_pool);
    *bit = 1u << (k % 32);
    return &queued_bits[protocol][k / 32];
}

}  // namespace

bool queued_here(int protocol, const MemRange *range) {
    uint32_t bit;
    const uint32_t *word = queued_word(protocol, range, &bit);
    return word != nullptr && (*word & bit) != 0;
}

void set_queued_here(int protocol, const MemRange *range, bool on) {
    uint32_t bit;
    if (uint32_t *word = queued_word(protocol, range, &bit)) *word = on ? *word | bit : *word & ~bit;
}

RangeInfoNode *CreateRangeInfoList() {
    auto *node = static_cast<RangeInfoNode *>(range_info_alloc(sizeof(RangeInfoNode)));
    if (node == nullptr) {
        std::printf("error: %s, %d. malloc fail.\r\n", "CreateRangeInfoList", 1272);
        return nullptr;
    }
    node->range = nullptr;
    node->next = nullptr;
    node->first = false;
    return node;
}

bool AddToUpdataRangeInfoList(MemRange *range, bool first) {
    RangeInfoNode *node = range_info.free;
    if (node != nullptr) {
        range_info.free = node->next;
    } else {
        node = CreateRangeInfoList();
        if (node == nullptr) {
            std::printf("error: %s, %d\r\n", "AddToUpdataRangeInfoList", 1384);
            return false;
        }
    }
    node->range = range;
    node->first = first;
    state_set(range, BUSXCHG_STATE_QUEUED);
    node->next = range_info.queued;
    range_info.queued = node;
    return true;
}

RangeInfoNode *take_queued() {
    RangeInfoNode *node = range_info.queued;
    if (node != nullptr) range_info.queued = node->next;
    return node;
}

void recycle(RangeInfoNode *node) {
    node->range = nullptr;
    node->next = range_info.free;
    range_info.free = node;
}

}  // namespace notify

namespace {

// Bound of one byte's walk: a list longer than the node pool is damaged.
constexpr int kMaxNodeWalk = BUSXCHG_MAX_NODES;
constexpr int32_t kReportIntervalMs = 1000;

void mark(int dst_protocol, MemRange *range, bool changed, bool first) {
    notify::state_set(range, BUSXCHG_STATE_HIT | BUSXCHG_STATE_WRITTEN |
                                 (changed ? BUSXCHG_STATE_CHANGED : 0u));
    if (!notify::queued_here(dst_protocol, range) && notify::AddToUpdataRangeInfoList(range, first))
        notify::set_queued_here(dst_protocol, range, true);
}

// Mode 4 after the first report: per byte, when it changed or the report
// interval has passed since the last report (signed 32-bit difference).
void report_periodic(MemRange *range, bool changed, int32_t now) {
    uint32_t since = static_cast<uint32_t>(now) - static_cast<uint32_t>(range->last_notify_ms);
    bool due = static_cast<int32_t>(since - static_cast<uint32_t>(kReportIntervalMs)) >= 0;
    if (!changed && !due) return;
    range->last_notify_ms = now;
    notify::AddToUpdataRangeInfoList(range);
}

}  // namespace

void Update_RangeList(int dst_protocol, ProtoMem *dst, OutByteCtl *ctl, bool changed, int32_t now) {
    if (dst == nullptr || ctl == nullptr || dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return;
    RangeListNode *node = seg::node_at(dst, ctl->range_list);
    for (int walked = 0; node != nullptr && walked < kMaxNodeWalk; ++walked) {
        RangeListNode *next = seg::node_at(dst, node->next);
        MemRange *range = seg::range_at(dst, node->range);
        if (range == nullptr) {
            std::printf("%s(%d) ERROR range_list=%p range=%p next=%p\n", "Update_RangeList", 1407,
                        static_cast<void *>(node), static_cast<void *>(nullptr), static_cast<void *>(next));
            return;
        }
        if ((notify::state_load(range) & BUSXCHG_STATE_HIT) == 0) {
            mark(dst_protocol, range, changed, true);  // the first write is always reported
        } else {
            switch (range->notify_mode) {
            case BUSXCHG_NOTIFY_CHANGED:
                if (changed) mark(dst_protocol, range, changed, false);
                break;
            case BUSXCHG_NOTIFY_ALWAYS:
                mark(dst_protocol, range, changed, false);
                break;
            case BUSXCHG_NOTIFY_PERIODIC:
                report_periodic(range, changed, now);
                break;
            default:
                break;
            }
        }
        node = next;
    }
}

}  // namespace busxchg
