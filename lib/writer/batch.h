// The notification of one exchange entry: the ranges hit by the bytes the
// entry writes into one destination's output memory are marked and queued,
// then sent to that destination.  One Batch per applying entry names the
// destination once, so marking and sending cannot name different ones, and
// carries the entry's work budget.  Inline, since input propagation marks
// every byte it writes.
#pragma once

#include <cstdint>

#include "base/ms_time.h"
#include "busxchg.h"
#include "writer/range_state.h"
#include "writer/send.h"
#include "writer/update_queue.h"
#include "registry/walk.h"

namespace busxchg::notify {

// The message of a byte's walk that met a node without a range.
[[gnu::cold]] void report_node_without_range(const RangeListNode *node, const RangeListNode *next);

class Batch {
public:
    // For the output memory dst of protocol dst_protocol.  A destination
    // outside 0..5 gets no memory: nothing is marked, and sending finds an
    // empty queue.
    Batch(int dst_protocol, ProtoMem *dst)
        : protocol_(dst_protocol),
          mem_(dst_protocol >= 0 && dst_protocol < BUSXCHG_MAX_PROTOCOLS ? dst : nullptr),
          queued_here_(queued_bits[mem_ != nullptr ? dst_protocol : 0]) {}

    // Whether the batch has a memory to mark in.
    bool has_memory() const { return mem_ != nullptr; }

    // A byte of the memory was written (changed: its value changed; now: the
    // clock reading taken for it): walks the byte's range list and marks or
    // queues its ranges by their modes.  ctl is a byte of the batch's memory,
    // which has_memory() says it has.  Once the budget is spent nothing more
    // is marked for this entry: the bytes are still written, the ranges past
    // the bound are not reported.  one_reading: every byte of the entry is
    // marked with the same now, which lets a revisit be skipped (settle).
    template <bool one_reading = false>
    void mark_byte(OutByteCtl *ctl, bool changed, int32_t now) {
        // The first node inline, the rest out of line: 15 instructions a byte fewer.
        uint32_t rest = 0;
        registry::for_each_range_of_byte(mem_, ctl, visits_, [&](RangeListNode *node, uint32_t k, uint32_t next) {
            if (visit<one_reading>(node, k, next, changed, now)) rest = next;
            return false;
        });
        if (rest != 0) mark_rest<one_reading>(rest, changed, now);
    }

    // Sends what the entry queued (see send_queued).
    void send(int32_t bit_offset, int32_t bit_size) { send_queued(protocol_, bit_offset, bit_size); }

private:
    // The nodes after the first, for bytes in more than one range.
    template <bool one_reading>
    [[gnu::noinline]] void mark_rest(uint32_t link, bool changed, int32_t now) {
        registry::for_each_range_from(mem_, link, visits_, [&](RangeListNode *node, uint32_t k, uint32_t next) {
            return visit<one_reading>(node, k, next, changed, now);
        });
    }

    // Reports the range of a node; false when the node names none, which
    // ends the walk of the byte.  The node is visited (and counted against
    // the budget) even when its range is settled, so a damaged list costs
    // what it did.
    template <bool one_reading>
    bool visit(RangeListNode *node, uint32_t k, uint32_t next, bool changed, int32_t now) {
        if (k >= BUSXCHG_MAX_RANGES) {
            report_node_without_range(node, seg::node_at(mem_, next));
            return false;
        }
        if (one_reading && (k == settled_ || (!changed && k == settled_unchanged_))) return true;
        report<one_reading>(&mem_->range_pool[k], k, changed, now);
        return true;
    }

    // The report rule of a range hit by a written byte, every shared word
    // read once: the first write after registration (bit 4 clear) is always
    // reported; after it, mode 1 reports a changed byte, mode 2 every byte,
    // mode 4 (per byte, without looking at bit 3 or touching bits 0, 1 and 4)
    // a changed byte or one written when the report interval has passed since
    // the last such report (signed 32-bit difference), and every other mode
    // nothing.  A range that another writer has queued (bit 3 set, but not
    // by this process) is reported whatever its mode: that writer may have
    // died between storing and sending, and its event would be lost.  The
    // report counts as a first one, so that a dropped event leaves the next
    // write to report it again.
    template <bool one_reading>
    void report(MemRange *range, uint32_t k, bool changed, int32_t now) {
        const uint32_t state = state_load(range);
        if ((state & BUSXCHG_STATE_HIT) == 0) {
            mark(range, k, changed, true);
            return;
        }
        if ((state & BUSXCHG_STATE_QUEUED) != 0 && !queued_here(k)) [[unlikely]] {
            mark(range, k, changed, true);
            return;
        }
        switch (seg::load(&range->notify_mode)) {
        case BUSXCHG_NOTIFY_CHANGED:
            if (!changed) {
                settle<one_reading>(k, false);
            } else if (mark(range, k, changed, false)) {
                settle<one_reading>(k, true);
            }
            break;
        case BUSXCHG_NOTIFY_ALWAYS:
            if (mark(range, k, changed, false)) settle<one_reading>(k, changed);
            break;
        case BUSXCHG_NOTIFY_PERIODIC: {
            const bool due = ms::reached(now, ms::add(seg::load(&range->last_notify_ms), BUSXCHG_REPORT_INTERVAL_MS));
            settle<one_reading>(k, false);
            if (!changed && !due) break;
            range->last_notify_ms = now;
            // Queued once per such byte; the mark tells later bytes that
            // this process has it queued.
            if (queue(range, k, false)) queued_here_[k / 32] |= 1u << (k % 32);
            break;
        }
        default:
            settle<one_reading>(k, true);
            break;
        }
    }

    bool queued_here(uint32_t k) const { return (queued_here_[k / 32] & (1u << (k % 32))) != 0; }

    // Sets bits 4 and 0 (and 1 when changed) and queues the range unless
    // this process has it queued already; true when it is queued here now.
    bool mark(MemRange *range, uint32_t k, bool changed, bool first) {
        state_set(range, BUSXCHG_STATE_HIT | BUSXCHG_STATE_WRITTEN | (changed ? BUSXCHG_STATE_CHANGED : 0u));
        if (queued_here(k)) return true;
        if (!queue(range, k, first)) return false;
        queued_here_[k / 32] |= 1u << (k % 32);
        return true;
    }

    // Settled ranges: with one clock reading for the whole entry, a range
    // past its first report can be left where another visit would change
    // nothing this process can tell: mode 1 or 2 once marked changed and
    // queued here (for unchanged bytes: mode 1 at once, mode 2 once marked
    // and queued here), mode 4 for unchanged bytes (its stamp is now, or was
    // not due at now), any other mode for every byte.  The entry then skips
    // it (settled_: every byte, settled_unchanged_: unchanged ones; the last
    // of each).  A first report or a failed queuing settles nothing; what
    // another process changes meanwhile reads as changed after this entry.
    template <bool one_reading>
    void settle(uint32_t k, bool every_byte) {
        if constexpr (one_reading) (every_byte ? settled_ : settled_unchanged_) = k;
    }

    // Queues range k; at the entry's queue bound nothing more is marked.
    bool queue(MemRange *range, uint32_t k, bool first) {
        if (!queue_range(range, k, first)) return false;
        if (--queued_ <= 0) visits_ = 0;
        return true;
    }

    int protocol_;
    ProtoMem *mem_;
    uint32_t *queued_here_;  // the destination's row of queued_bits
    // What the entry may still do: node visits and queued ranges.  A sound
    // memory never needs more than its 8192 nodes of either for one entry
    // (each node lies in one byte's list and is visited once per written
    // byte); a memory whose lists another process has damaged is cut off
    // there, so one write costs at most what a sound one can and the queue
    // never grows past 8192 nodes.
    int visits_ = registry::kMaxNodeWalk;
    int queued_ = registry::kMaxNodeWalk;
    // See settle; no range at first (pool indices are below 4096).
    uint32_t settled_ = UINT32_MAX;
    uint32_t settled_unchanged_ = UINT32_MAX;
};

}  // namespace busxchg::notify
