// Marking the ranges hit by a written destination byte and queuing them on
// the update range info list.
#include <cstdio>
#include <cstdlib>

#include "notify/notify.h"
#include "notify/range_info.h"
#include "notify/range_state.h"
#include "shm/messages.h"
#include "shm/segment.h"

namespace busxchg {
namespace notify {

RangeInfoList range_info;
void *(*range_info_alloc)(size_t size) = std::malloc;

uint32_t queued_bits[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_RANGES / 32];

RangeInfoNode *CreateRangeInfoList() {
    auto *node = static_cast<RangeInfoNode *>(range_info_alloc(sizeof(RangeInfoNode)));
    if (node == nullptr) {
        msg::error_line(msg::kRangeInfoAllocFailed);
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
            msg::error_line(msg::kRangeInfoQueueFailed);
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

constexpr int32_t kReportIntervalMs = 1000;

// The ranges of every mode with reports after the first: 1, 2 and 4.
constexpr uint32_t kReportingModes = 1u << BUSXCHG_NOTIFY_CHANGED | 1u << BUSXCHG_NOTIFY_ALWAYS |
                                     1u << BUSXCHG_NOTIFY_PERIODIC;

// Queues range k; at the entry's queue bound nothing more is marked.
void queue(MemRange *range, uint32_t k, bool first, MarkBudget &budget, bool *queued) {
    if (!notify::AddToUpdataRangeInfoList(range, k, first)) return;
    if (queued != nullptr) *queued = true;
    if (--budget.queued <= 0) budget.visits = 0;
}

void mark(int dst_protocol, MemRange *range, uint32_t k, bool changed, bool first, MarkBudget &budget) {
    notify::state_set(range, BUSXCHG_STATE_HIT | BUSXCHG_STATE_WRITTEN |
                                 (changed ? BUSXCHG_STATE_CHANGED : 0u));
    if (notify::queued_here(dst_protocol, k)) return;
    bool queued = false;
    queue(range, k, first, budget, &queued);
    if (queued) notify::set_queued_here(dst_protocol, k);
}

// Mode 4 after the first report: per byte, when it changed or the report
// interval has passed since the last report (signed 32-bit difference).
void report_periodic(MemRange *range, uint32_t k, bool changed, int32_t now, MarkBudget &budget) {
    const int32_t last = seg::load(&range->last_notify_ms);
    uint32_t since = static_cast<uint32_t>(now) - static_cast<uint32_t>(last);
    bool due = static_cast<int32_t>(since - static_cast<uint32_t>(kReportIntervalMs)) >= 0;
    if (!changed && !due) return;
    range->last_notify_ms = now;
    queue(range, k, false, budget, nullptr);
}

// A range that was reported before, by its mode (read once by the caller).
void report_again(int dst_protocol, MemRange *range, uint32_t k, uint32_t mode, bool changed, int32_t now,
                  MarkBudget &budget) {
    switch (mode) {
    case BUSXCHG_NOTIFY_CHANGED:
        if (changed) mark(dst_protocol, range, k, changed, false, budget);
        break;
    case BUSXCHG_NOTIFY_ALWAYS:
        mark(dst_protocol, range, k, changed, false, budget);
        break;
    case BUSXCHG_NOTIFY_PERIODIC:
        report_periodic(range, k, changed, now, budget);
        break;
    default:
        break;
    }
}

// Marks or queues the range of the node at link; the link to the next node,
// or 0 when the walk of this byte ends here (no node at link, a node without
// a range, or the entry's budget spent).  Every shared word is read once.
[[gnu::always_inline]] inline uint32_t visit(int dst_protocol, ProtoMem *dst, uint32_t link, bool changed,
                                             int32_t now, MarkBudget &budget) {
    const RangeListNode *node = seg::node_at(dst, link);
    if (node == nullptr || budget.visits <= 0) return 0;
    --budget.visits;
    const uint32_t next = seg::load(&node->next);
    const uint32_t k = seg::range_index_at(seg::load(&node->range));
    if (k >= BUSXCHG_MAX_RANGES) {
        msg::range_list_error(msg::kRangeListBroken, node, nullptr, seg::node_at(dst, next));
        return 0;
    }
    MemRange *range = &dst->range_pool[k];
    if ((notify::state_load(range) & BUSXCHG_STATE_HIT) == 0) {
        mark(dst_protocol, range, k, changed, true, budget);  // the first write is always reported
    } else {
        const auto mode = static_cast<uint32_t>(seg::load(&range->notify_mode));
        if (mode == BUSXCHG_NOTIFY_ALWAYS && notify::queued_here(dst_protocol, k)) {
            // The usual byte of a queued range: only its state bits.
            notify::state_set(range, BUSXCHG_STATE_WRITTEN | (changed ? BUSXCHG_STATE_CHANGED : 0u));
        } else if (mode < 32 && (kReportingModes >> mode & 1u) != 0) {
            report_again(dst_protocol, range, k, mode, changed, now, budget);
        }
    }
    return next;
}

// The nodes after the first, for bytes covered by more than one range.  The
// budget bounds the walk: a list longer than the node pool is damaged.
[[gnu::noinline]] void visit_rest(int dst_protocol, ProtoMem *dst, uint32_t link, bool changed, int32_t now,
                                  MarkBudget &budget) {
    while (link != 0) link = visit(dst_protocol, dst, link, changed, now, budget);
}

}  // namespace

void Update_RangeList(int dst_protocol, ProtoMem *dst, OutByteCtl *ctl, bool changed, int32_t now,
                      MarkBudget &budget) {
    if (dst == nullptr || ctl == nullptr || dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return;
    const uint32_t link = seg::load(&ctl->range_list);
    if (link == 0) return;
    const uint32_t next = visit(dst_protocol, dst, link, changed, now, budget);
    if (next != 0) visit_rest(dst_protocol, dst, next, changed, now, budget);
}

}  // namespace busxchg
