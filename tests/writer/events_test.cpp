// Which writes report which ranges, and the range events that carry them to
// the destination's server.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "events_fixture.h"
#include "seams.h"

using namespace bxtest;
using namespace busxchg;

namespace {

constexpr uint32_t kHit = BUSXCHG_STATE_HIT;
constexpr uint32_t kWritten = BUSXCHG_STATE_WRITTEN;
constexpr uint32_t kChanged = BUSXCHG_STATE_CHANGED;
constexpr uint32_t kQueued = BUSXCHG_STATE_QUEUED;

int32_t clock_plus(int32_t t, int32_t ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(ms));
}

TEST_F(Events, ThreeHundredRangesGoOutAsTwoMessagesOnTwoConnectionsNewestFirst) {
    std::vector<MemRange *> ranges;
    for (int i = 0; i < 300; ++i) ranges.push_back(add_range(i, 1, BUSXCHG_NOTIFY_ALWAYS));
    for (int i = 0; i < 300; ++i) write_byte(i, 1);
    ASSERT_EQ(queued_count(), 300);

    send(800, 2400);
    EXPECT_EQ(queued_count(), 0);
    EXPECT_EQ(free_count(), 300);
    for (MemRange *r : ranges) ASSERT_EQ(r->state, kHit) << "range " << r->range_id;

    receive(2);
    ASSERT_EQ(received().events.size(), 2u);
    const IntercomRangeEvent &first = received().events[0], &second = received().events[1];
    EXPECT_EQ(first.range_count, 256);
    EXPECT_EQ(first.body_len, 12 + 4 * 256);
    EXPECT_EQ(second.range_count, 44);
    EXPECT_EQ(second.body_len, 12 + 4 * 44);
    std::vector<int32_t> newest, oldest;
    for (int i = 299; i >= 44; --i) newest.push_back(ranges[i]->range_id);
    for (int i = 43; i >= 0; --i) oldest.push_back(ranges[i]->range_id);
    EXPECT_EQ(ids_of(first), newest);
    EXPECT_EQ(ids_of(second), oldest);
    for (const auto &ev : received().events) {
        EXPECT_EQ(ev.bit_offset, 800);
        EXPECT_EQ(ev.bit_size, 2400);
    }
    // Both connections were pending at once and each ended after its message.
    EXPECT_EQ(received().slots, (std::vector<int>{0, 1}));
    EXPECT_TRUE(serve_until([] { return received().ends == 2; }));
    EXPECT_EQ(received().bad, 0);
}

std::vector<std::vector<uint8_t>> g_raw;  // bytes of each connection, to its end

// Reads a connection to its end (the sender has closed it already).
void read_raw(int *slot) {
    std::vector<uint8_t> bytes;
    uint8_t buf[256];
    ssize_t n;
    while ((n = read(*slot, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    close(*slot);
    *slot = 0;
    g_raw.push_back(bytes);
}

TEST_F(Events, TheMessageIsLittleEndianWithTheUndefinedHeaderBytesZero) {
    ASSERT_EQ(intercom_svr_init(kDst, read_raw), 0);
    g_raw.clear();
    add_range(0, 1, BUSXCHG_NOTIFY_ALWAYS);          // id 0, not written
    MemRange *a = add_range(1, 1, BUSXCHG_NOTIFY_ALWAYS);
    MemRange *b = add_range(2, 1, BUSXCHG_NOTIFY_ALWAYS);
    write_byte(1, 7);
    write_byte(2, 7);
    send(0x01020304, -2);
    ASSERT_TRUE(serve_until([] { return !g_raw.empty(); }));

    std::vector<uint8_t> want(34 + 8, 0);
    want[2] = 0x04, want[3] = 0x80;                             // command
    want[20] = 20, want[21] = 0;                                // body_len 12 + 4 * 2
    want[22] = 0x04, want[23] = 0x03, want[24] = 0x02, want[25] = 0x01;
    want[26] = 0xfe, want[27] = 0xff, want[28] = 0xff, want[29] = 0xff;
    want[30] = 2;                                               // range_count
    want[34] = static_cast<uint8_t>(b->range_id);               // newest first
    want[38] = static_cast<uint8_t>(a->range_id);
    ASSERT_EQ(b->range_id, 2);
    ASSERT_EQ(a->range_id, 1);
    EXPECT_EQ(g_raw[0], want);
}

// The first write after registration is reported whatever the mode, even
// when it changes nothing.
TEST_F(Events, TheFirstWriteIsReportedInEveryMode) {
    const int modes[] = {0, 1, 2, 3, 4, 5, -1};
    std::vector<MemRange *> ranges;
    for (int i = 0; i < 7; ++i) ranges.push_back(add_range(10 * i, 2, modes[i]));
    for (int i = 0; i < 7; ++i) write_byte(10 * i, 0, 5000);  // same value as before
    for (MemRange *r : ranges) EXPECT_EQ(r->state, kHit | kWritten | kQueued) << "mode " << r->notify_mode;
    send();
    receive(1);
    EXPECT_EQ(received().events[0].range_count, 7);
    for (MemRange *r : ranges) {
        EXPECT_EQ(r->state, kHit) << "mode " << r->notify_mode;
        EXPECT_EQ(r->last_notify_ms, 0) << "the first report does not set it";
    }
}

struct LaterWrite {
    const char *name;
    int mode;
    bool changed;
    int32_t now;
    bool reported;
};

// Test names come from the case names, not from the bytes of the case.
void PrintTo(const LaterWrite &w, std::ostream *os) { *os << w.name; }

class LaterWrites : public Events, public ::testing::WithParamInterface<LaterWrite> {};

TEST_P(LaterWrites, FollowTheModeAfterTheFirstReport) {
    const LaterWrite &w = GetParam();
    MemRange *r = add_range(100, 1, w.mode);
    write_byte(100, 0);
    send();
    receive(1);
    received().events.clear();

    write_byte(100, w.changed ? 0x5a : 0, w.now);
    EXPECT_EQ(queued_count(), w.reported ? 1 : 0);
    if (w.mode == BUSXCHG_NOTIFY_PERIODIC) {
        EXPECT_EQ(r->last_notify_ms, w.reported ? w.now : 0);
    }
    send();
    if (w.reported) {
        receive(1);
        EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>{r->range_id});
    } else {
        EXPECT_FALSE(connection_pending());
    }
    EXPECT_EQ(r->state & kQueued, 0u);
    EXPECT_NE(r->state & kHit, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LaterWrites,
    ::testing::Values(LaterWrite{"Mode1SameValue", 1, false, 0, false},
                      LaterWrite{"Mode1NewValue", 1, true, 0, true},
                      LaterWrite{"Mode2SameValue", 2, false, 0, true},
                      LaterWrite{"Mode2NewValue", 2, true, 0, true},
                      LaterWrite{"Mode0NewValue", 0, true, 0, false},
                      LaterWrite{"Mode3NewValue", 3, true, 0, false},
                      LaterWrite{"Mode7NewValue", 7, true, 0, false},
                      LaterWrite{"Mode4NewValue", 4, true, 10, true},
                      // Until reported under mode 4, the interval counts from the 0 of registration.
                      LaterWrite{"Mode4SameValueAt999", 4, false, 999, false},
                      LaterWrite{"Mode4SameValueAt1000", 4, false, 1000, true},
                      LaterWrite{"Mode4SameValueAtAClockBelowZero", 4, false, -1, false}),
    [](const ::testing::TestParamInfo<LaterWrite> &info) { return std::string(info.param.name); });

TEST_F(Events, ModeFourIntervalIsASigned32BitDifferenceAcrossTheClockWrap) {
    MemRange *r = add_range(0, 1, BUSXCHG_NOTIFY_PERIODIC);
    write_byte(0, 0);
    send();
    const int32_t before_wrap = INT32_MAX - 15;
    write_byte(0, 0, before_wrap);
    EXPECT_EQ(r->last_notify_ms, before_wrap);
    send();
    receive(2);

    write_byte(0, 0, clock_plus(before_wrap, 999));  // the counter has wrapped
    EXPECT_EQ(queued_count(), 0);
    EXPECT_EQ(r->last_notify_ms, before_wrap);
    write_byte(0, 0, clock_plus(before_wrap, 1000));
    EXPECT_EQ(queued_count(), 1);
    EXPECT_EQ(r->last_notify_ms, clock_plus(before_wrap, 1000));
    EXPECT_LT(r->last_notify_ms, 0);
}

TEST_F(Events, AModeFourRangeHitByFourChangedBytesListsItsIdFourTimes) {
    MemRange *r = add_range(40, 4, BUSXCHG_NOTIFY_PERIODIC);
    write_byte(40, 0);
    send();
    receive(1);
    received().events.clear();

    write_bytes(40, {1, 2, 3, 4}, 77);
    // Mode 4 queues per byte, regardless of bit 3, and leaves bits 0 and 1.
    EXPECT_EQ(queued_count(), 4);
    EXPECT_EQ(r->state, kHit | kQueued);
    EXPECT_EQ(r->last_notify_ms, 77);
    send();
    receive(1);
    EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>(4, r->range_id));
    EXPECT_EQ(r->state, kHit);
}

TEST_F(Events, AModeTwoRangeHitByFourChangedBytesIsListedOnce) {
    MemRange *r = add_range(40, 4, BUSXCHG_NOTIFY_ALWAYS);
    write_bytes(40, {1, 2, 3, 4});
    EXPECT_EQ(queued_count(), 1);
    EXPECT_EQ(r->state, kHit | kWritten | kChanged | kQueued);
    send();
    receive(1);
    EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>{r->range_id});
    EXPECT_EQ(r->state, kHit);
}

TEST_F(Events, AnEventNamesTheDescriptorsOwnIndexWhateverItsSharedIdWordHolds) {
    MemRange *r = add_range(60, 2, BUSXCHG_NOTIFY_ALWAYS);
    MemRange *other = add_range(70, 2, BUSXCHG_NOTIFY_ALWAYS);
    const int32_t index = static_cast<int32_t>(r - mem->range_pool);
    // Another process scribbles the id words: one names another range, one
    // names none.
    for (int32_t scribbled : {other->range_id, int32_t{-5}, int32_t{0x7fffffff}}) {
        SCOPED_TRACE(scribbled);
        received().clear();
        r->range_id = scribbled;
        write_byte(60, static_cast<uint8_t>(scribbled));
        send();
        receive(1);
        EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>{index});
    }
}

TEST_F(Events, AQueuedRangeStillGainsTheChangedBit) {
    MemRange *r = add_range(8, 2, BUSXCHG_NOTIFY_CHANGED);
    write_byte(8, 0);
    EXPECT_EQ(r->state, kHit | kWritten | kQueued);
    write_byte(9, 3);
    EXPECT_EQ(r->state, kHit | kWritten | kChanged | kQueued);
    EXPECT_EQ(queued_count(), 1);
}

// Bit 3 in shared memory may have been set by another writer, or by one that
// died with its queue: this writer still queues the range itself, so the
// write is reported.
TEST_F(Events, ARangeMarkedQueuedByAnotherWriterIsStillReported) {
    MemRange *r = add_range(30, 2, BUSXCHG_NOTIFY_CHANGED);
    write_byte(30, 1);
    send();
    receive(1);
    r->state |= kQueued;  // left behind elsewhere
    write_byte(31, 5);
    EXPECT_EQ(queued_count(), 1);
    send();
    receive(2);
    EXPECT_EQ(ids_of(received().events[1]), std::vector<int32_t>{r->range_id});
    EXPECT_EQ(r->state, kHit);
}

// A writer killed after marking a range and before its event went out
// leaves bit 3 set (a first report: state 0x1b), and the value it stored.
// The next write into the range, of any value, reports it, in every mode.
class LeftPending : public Events, public ::testing::WithParamInterface<int> {};

TEST_P(LeftPending, TheNextWriteReportsARangeADeadWriterLeftQueued) {
    const int mode = GetParam();
    MemRange *r = add_range(100, 2, mode);
    mem->output_mem[100] = 0x33;  // what the dead writer stored
    r->state = kHit | kWritten | kChanged | kQueued;
    r->last_notify_ms = 500;  // mode 4: it had just queued the range
    write_bytes(100, {0x33, 0}, 600);  // the same value, and an unchanged byte
    EXPECT_EQ(queued_count(), 1) << "queued once";
    send();
    receive(1);
    EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>{r->range_id});
    EXPECT_EQ(r->state, kHit);
    // Once reported, the range follows its mode again.
    received().events.clear();
    write_byte(100, 0x33, 700);
    EXPECT_EQ(queued_count(), mode == BUSXCHG_NOTIFY_ALWAYS ? 1 : 0);
    send();
}

INSTANTIATE_TEST_SUITE_P(Modes, LeftPending, ::testing::Values(0, 1, 2, 3, 4, 7),
                         [](const ::testing::TestParamInfo<int> &info) { return "Mode" + std::to_string(info.param); });

TEST_F(Events, EveryRangeOfAByteIsVisitedInTheOrderOfItsList) {
    MemRange *older = add_range(16, 4, BUSXCHG_NOTIFY_ALWAYS);
    MemRange *newer = add_range(18, 1, BUSXCHG_NOTIFY_ALWAYS);
    write_byte(18, 9);  // the byte's list: newer, then older
    send();
    receive(1);
    // Queuing pushes at the front, so the range visited last is sent first.
    EXPECT_EQ(ids_of(received().events[0]), (std::vector<int32_t>{older->range_id, newer->range_id}));
}

TEST_F(Events, AWriteThatQueuesNothingOpensNoConnection) {
    add_range(0, 1, 0);
    write_byte(0, 1);
    send();
    receive(1);
    int fds_before = open_fd_count();

    std::string out = capture_stdout([&] {
        write_byte(0, 2);     // mode 0 after its first report
        write_byte(500, 1);   // a byte no range covers
        send();
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(queued_count(), 0);
    EXPECT_FALSE(connection_pending());
    EXPECT_EQ(open_fd_count(), fds_before);
}

int g_allocations = 0;
void *counting_alloc(size_t size) {
    ++g_allocations;
    return std::malloc(size);
}

TEST_F(Events, QueueNodesAreAllocatedOnceAndRecycled) {
    seams::alloc = counting_alloc;
    for (int i = 0; i < 300; ++i) add_range(i, 1, BUSXCHG_NOTIFY_ALWAYS);
    for (int i = 0; i < 300; ++i) write_byte(i, 1);
    EXPECT_EQ(g_allocations, 300);
    send();
    EXPECT_EQ(free_count(), 300);

    for (int i = 0; i < 300; ++i) write_byte(i, 2);
    EXPECT_EQ(g_allocations, 300) << "a writer in steady operation allocates nothing";
    EXPECT_EQ(queued_count(), 300);
    EXPECT_EQ(free_count(), 0);
    send();
    EXPECT_EQ(free_count(), 300);
    seams::reset();
    receive(4);
}

}  // namespace
