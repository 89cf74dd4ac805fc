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

uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

RangeInfoNode *CreateRangeInfoList() {
    auto *node = static_cast<RangeInfoNode *>(range_info_alloc(sizeof(RangeInfoNode)));
    if (node == nullptr) {
        std::printf("error: %s, %d. malloc fail.\r\n", "CreateRangeInfoList", 1272);
        return nullptr;
    }
    node->range = nullptr;
    node->next = nullptr;
    node->index = 0;
    node->first = false;
    return node;
}

bool AddToUpdataRangeInfoList(MemRange *range, uint32_t k, bool first) {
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
    node->index = k;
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

// The ranges of every mode with reports after the first: 1, 2 and 4.
constexpr uint32_t kReportingModes = 1u << BUSXCHG_NOTIFY_CHANGED | 1u << BUSXCHG_NOTIFY_ALWAYS |
                                     1u << BUSXCHG_NOTIFY_PERIODIC;

void mark(int dst_protocol, MemRange *range, uint32_t k, bool changed, bool first) {
    notify::state_set(range, BUSXCHG_STATE_HIT | BUSXCHG_STATE_WRITTEN |
                                 (changed ? BUSXCHG_STATE_CHANGED : 0u));
    if (!notify::queued_here(dst_protocol, k) && notify::AddToUpdataRangeInfoList(range, k, first))
        notify::set_queued_here(dst_protocol, k);
}

// Mode 4 after the first report: per byte, when it changed or the report
// interval has passed since the last report (signed 32-bit difference).
void report_periodic(MemRange *range, uint32_t k, bool changed, int32_t now) {
    uint32_t since = static_cast<uint32_t>(now) - static_cast<uint32_t>(range->last_notify_ms);
    bool due = static_cast<int32_t>(since - static_cast<uint32_t>(kReportIntervalMs)) >= 0;
    if (!changed && !due) return;
    range->last_notify_ms = now;
    notify::AddToUpdataRangeInfoList(range, k, false);
}

// A range that was reported before, by its mode.
void report_again(int dst_protocol, MemRange *range, uint32_t k, bool changed, int32_t now) {
    switch (range->notify_mode) {
    case BUSXCHG_NOTIFY_CHANGED:
        if (changed) mark(dst_protocol, range, k, changed, false);
        break;
    case BUSXCHG_NOTIFY_ALWAYS:
        mark(dst_protocol, range, k, changed, false);
        break;
    case BUSXCHG_NOTIFY_PERIODIC:
        report_periodic(range, k, changed, now);
        break;
    default:
        break;
    }
}

// Marks or queues the range of the node at link; the node, or null when the
// walk of this byte ends here (no node at link, or a node without a range).
[[gnu::always_inline]] inline const RangeListNode *visit(int dst_protocol, ProtoMem *dst, uint32_t link, bool changed,
                                                          int32_t now) {
    const RangeListNode *node = seg::node_at(dst, link);
    if (node == nullptr) return nullptr;
    const uint32_t k = seg::range_index_at(node->range);
    if (k >= BUSXCHG_MAX_RANGES) {
        std::printf("%s(%d) ERROR range_list=%p range=%p next=%p\n", "Update_RangeList", 1407,
                    static_cast<const void *>(node), static_cast<void *>(nullptr),
                    static_cast<void *>(seg::node_at(dst, node->next)));
        return nullptr;
    }
    MemRange *range = &dst->range_pool[k];
    if ((notify::state_load(range) & BUSXCHG_STATE_HIT) == 0) {
        mark(dst_protocol, range, k, changed, true);  // the first write is always reported
    } else {
        const auto mode = static_cast<uint32_t>(range->notify_mode);
        if (mode == BUSXCHG_NOTIFY_ALWAYS && notify::queued_here(dst_protocol, k)) {
            // The usual byte of a queued range: only its state bits.
            notify::state_set(range, BUSXCHG_STATE_WRITTEN | (changed ? BUSXCHG_STATE_CHANGED : 0u));
        } else if (mode < 32 && (kReportingModes >> mode & 1u) != 0) {
            report_again(dst_protocol, range, k, changed, now);
        }
    }
    return node;
}

// The nodes after the first, for bytes covered by more than one range.
[[gnu::noinline]] void visit_rest(int dst_protocol, ProtoMem *dst, uint32_t link, bool changed, int32_t now) {
    for (int walked = 1; link != 0 && walked < kMaxNodeWalk; ++walked) {
        const RangeListNode *node = visit(dst_protocol, dst, link, changed, now);
        if (node == nullptr) return;
        link = node->next;
    }
}

}  // namespace

void Update_RangeList(int dst_protocol, ProtoMem *dst, OutByteCtl *ctl, bool changed, int32_t now) {
    if (dst == nullptr || ctl == nullptr || dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return;
    const uint32_t link = ctl->range_list;
    if (link == 0) return;
    const RangeListNode *node = visit(dst_protocol, dst, link, changed, now);
    if (node != nullptr && node->next != 0) visit_rest(dst_protocol, dst, node->next, changed, now);
}

}  // namespace busxchg
