// Under one clock reading per call, a range whose next visit in an entry
// would change nothing is not visited again.  Every case runs both ways from
// the same memory: marking that may skip such visits, and marking that
// visits every range of every byte; the queue (ids, order, repeats, first
// reports), the state words, the mode-4 stamps and the messages must be the
// same.  The same cases then go through inputMemWrite in both clock modes
// with the clock standing still, where only the per-call mode skips.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "events_fixture.h"
#include "seams.h"

using namespace bxtest;
using namespace busxchg;

namespace {

constexpr int kBytes = 16;

struct RangeSpec {
    int start, len, mode;
};

enum class Damage { none, null_range_at_5, no_memory };

struct Case {
    const char *name;
    std::vector<RangeSpec> ranges;  // registered in this order
    bool reported;                  // written (all bytes 0x10) and sent once before, at clock 0
    std::vector<int> values;        // the measured write of bytes 0.. (-1: the value already there)
    int32_t now;
    Damage damage;
    std::vector<int> ids;           // expected queue, newest first, as range indices into `ranges`
};

// Bytes of the measured write: c changes the byte, u leaves it.
std::vector<int> bytes(const char *pattern) {
    std::vector<int> v;
    for (const char *p = pattern; *p != '\0'; ++p) v.push_back(*p == 'c' ? 0x20 + static_cast<int>(v.size()) : -1);
    return v;
}

const Case kCases[] = {
    {"Mode2AllChanged", {{0, 8, 2}}, true, bytes("cccccccc"), 5000, Damage::none, {0}},
    {"Mode2ChangedBitAddedLate", {{0, 8, 2}}, true, bytes("uuuccuuu"), 5000, Damage::none, {0}},
    {"Mode2Unchanged", {{0, 8, 2}}, true, bytes("uuuuuuuu"), 5000, Damage::none, {0}},
    {"Mode1Mixed", {{0, 8, 1}}, true, bytes("uucuucuu"), 5000, Damage::none, {0}},
    {"Mode1Unchanged", {{0, 8, 1}}, true, bytes("uuuuuuuu"), 5000, Damage::none, {}},
    {"Mode4ChangedEachQueued", {{0, 8, 4}}, true, bytes("cucuucuc"), 500, Damage::none, {0, 0, 0, 0}},
    {"Mode4UnchangedDueOnce", {{0, 8, 4}}, true, bytes("uuuuuuuu"), 5000, Damage::none, {0}},
    {"Mode4UnchangedThenChanged", {{0, 8, 4}}, true, bytes("uuucuuuc"), 5000, Damage::none, {0, 0, 0}},
    {"Mode4NotDue", {{0, 8, 4}}, true, bytes("uuuuuuuu"), 500, Damage::none, {}},
    {"Mode0And3Reported", {{0, 8, 0}, {8, 8, 3}}, true, bytes("cccccccccccccccc"), 5000, Damage::none, {}},
    {"FirstReportEveryMode",
     {{0, 4, 0}, {4, 4, 1}, {8, 4, 2}, {12, 4, 4}},
     false, bytes("ucucucucucucucuc"), 5000, Damage::none, {3, 3, 3, 2, 1, 0}},
    {"FirstReportUnchangedMode4",
     {{0, 8, 4}}, false, bytes("uuuuuuuu"), 5000, Damage::none, {0, 0}},
    {"Overlapping",
     {{0, 16, 2}, {4, 4, 4}, {6, 6, 1}, {2, 2, 0}},
     true, bytes("ucucuccuucuuccuu"), 5000, Damage::none, {1, 2, 1, 1, 0}},
    {"OverlappingFirstReports",
     {{0, 16, 2}, {4, 4, 4}, {6, 6, 1}, {2, 2, 0}},
     false, bytes("uuccuucuucuucuuu"), 5000, Damage::none, {1, 2, 1, 1, 3, 0}},
    {"NullRangeNodeStopsItsByte", {{0, 8, 2}, {4, 4, 0}}, true, bytes("cccccccc"), 5000, Damage::null_range_at_5,
     {0}},
    {"NoMemoryEveryTime", {{0, 6, 2}, {6, 5, 1}, {11, 5, 4}}, true, bytes("ccuuccuuccuuccuu"), 5000, Damage::no_memory, {}},
};

struct Outcome {
    std::vector<int32_t> queued;   // ids, newest first
    std::vector<bool> first;       // of each queued node
    std::vector<uint32_t> state;   // of each range
    std::vector<int32_t> last_ms;  // of each range
    std::string out;               // messages

    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "queued";
    for (size_t i = 0; i < o.queued.size(); ++i) os << ' ' << o.queued[i] << (o.first[i] ? "f" : "");
    os << "; state";
    for (uint32_t s : o.state) os << ' ' << std::hex << s << std::dec;
    os << "; last_ms";
    for (int32_t t : o.last_ms) os << ' ' << t;
    return os << "; out \"" << o.out << '"';
}

void *no_memory(size_t) { return nullptr; }

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Settle : public Events, public ::testing::WithParamInterface<Case> {
protected:
    // Registers the case's ranges and makes their history.
    void arrange(const Case &c) {
        for (const RangeSpec &r : c.ranges) ranges.push_back(add_range(r.start, r.len, r.mode));
        if (c.reported) {
            for (int n = 0; n < kBytes; ++n) write_byte(n, 0x10, 0);
            send();
            receive(1);
            received().clear();
        }
        if (c.damage == Damage::null_range_at_5) seg::node_at(mem, mem->out_ctl[5].range_list)->range = 0;
    }

    std::vector<int32_t> ids_of_case(const Case &c) const {
        std::vector<int32_t> ids;
        for (int i : c.ids) ids.push_back(ranges[static_cast<size_t>(i)]->range_id);
        return ids;
    }

    // The measured write marked one way, and what it left; the queue is then
    // emptied unsent.
    template <bool skip>
    Outcome mark_write(const Case &c) {
        Outcome o;
        notify::QueueNode *free_nodes = notify::update_queue.free;
        if (c.damage == Damage::no_memory) {
            notify::update_queue.free = nullptr;
            seams::alloc = no_memory;
        }
        notify::Batch b(kDst, mem);
        o.out = capture_stdout([&] {
            for (size_t n = 0; n < c.values.size(); ++n) {
                const uint8_t v = c.values[n] < 0 ? mem->output_mem[n] : static_cast<uint8_t>(c.values[n]);
                const bool changed = mem->output_mem[n] != v;
                if (changed) mem->output_mem[n] = v;
                b.mark_byte<skip>(&mem->out_ctl[n], changed, c.now);
            }
        });
        seams::reset();
        if (c.damage == Damage::no_memory) notify::update_queue.free = free_nodes;
        for (auto *node = notify::update_queue.queued; node != nullptr; node = node->next) {
            o.queued.push_back(node->range->range_id);
            o.first.push_back(node->first);
        }
        while (notify::QueueNode *node = notify::take_queued()) {
            notify::clear_queued_here(kDst, node->index);
            notify::recycle(node);
        }
        for (MemRange *r : ranges) {
            o.state.push_back(r->state);
            o.last_ms.push_back(r->last_notify_ms);
        }
        return o;
    }

    std::vector<MemRange *> ranges;
};

TEST_P(Settle, SkippingSettledRangesChangesNothing) {
    const Case &c = GetParam();
    arrange(c);
    std::vector<uint8_t> before(sizeof(ProtoMem));
    std::memcpy(before.data(), mem, sizeof(ProtoMem));
    const Outcome every = mark_write<false>(c);
    std::memcpy(mem, before.data(), sizeof(ProtoMem));
    const Outcome skipping = mark_write<true>(c);
    EXPECT_EQ(skipping, every);
    EXPECT_EQ(every.queued, ids_of_case(c)) << every;
    EXPECT_EQ(every.out.empty(), c.damage == Damage::none) << every.out;
}

// The same through inputMemWrite: this process writes into its own memory
// through one entry; the event is received, then the state words are read.
struct WriteOutcome {
    std::vector<int32_t> ids;
    std::vector<uint32_t> state;
    std::vector<int32_t> last_ms;
    std::string out;
};

TEST_P(Settle, PerCallAndPerByteClockReportTheSameWhenTheClockStandsStill) {
    const Case &c = GetParam();
    arrange(c);
    load_table({ProtoExchgEntry{1, kDst, 0, kDst, 0, kBytes}});
    std::vector<uint8_t> before(sizeof(ProtoMem));
    std::memcpy(before.data(), mem, sizeof(ProtoMem));
    WriteOutcome got[2];
    const int modes[2] = {BUSXCHG_CLOCK_PER_BYTE, BUSXCHG_CLOCK_PER_CALL};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(modes[i]);
        std::memcpy(mem, before.data(), sizeof(ProtoMem));
        received().clear();
        ASSERT_EQ(busxchg_set_clock_mode(modes[i]), 0);
        clock_set(c.now);
        std::vector<uint8_t> data(c.values.size());
        for (size_t n = 0; n < data.size(); ++n)
            data[n] = c.values[n] < 0 ? mem->output_mem[n] : static_cast<uint8_t>(c.values[n]);
        notify::QueueNode *free_nodes = notify::update_queue.free;
        if (c.damage == Damage::no_memory) {
            notify::update_queue.free = nullptr;
            seams::alloc = no_memory;
        }
        got[i].out = capture_stdout([&] { EXPECT_EQ(inputMemWrite(0, static_cast<int>(data.size()), data.data()), 0); });
        seams::reset();
        if (c.damage == Damage::no_memory) notify::update_queue.free = free_nodes;
        if (c.ids.empty()) {
            EXPECT_FALSE(connection_pending());
        } else {
            receive(1);
            if (!received().events.empty()) got[i].ids = ids_of(received().events[0]);
        }
        for (MemRange *r : ranges) {
            got[i].state.push_back(r->state);
            got[i].last_ms.push_back(r->last_notify_ms);
        }
    }
    busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE);
    EXPECT_EQ(got[1].ids, ids_of_case(c));
    EXPECT_EQ(got[1].state, got[0].state);
    EXPECT_EQ(got[1].last_ms, got[0].last_ms);
    EXPECT_EQ(got[1].out, got[0].out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Settle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
