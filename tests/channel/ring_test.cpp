// The shared-memory channel against what another process may leave in the
// ring: garbage records, a head moved far on, a claim never published (a
// writer killed between claiming and publishing), a flood; and a ring that
// stays full.  The wait loop never freezes or spins, a turn takes at most
// one ring's worth of records, and the events of a real writer keep
// arriving, in order.  This process is the receiver and the writer
// (protocol 1 writing into its own ranges through the table), on the
// library's fake monotonic clock.
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "shm/segment.h"
#include "wire/event.h"
#include "wire/ring.h"

using namespace bxtest;
using busxchg::wire::Ring;
using busxchg::wire::RingRecord;

namespace {

constexpr int kSelf = 1;
constexpr int kRanges = 4;

Ring *ring() { return busxchg::wire::ring_of(busxchg::proto_mem(kSelf)); }

// Publishes a record at the ring's head as a writer would (or as a hostile
// process may, with any count and ids).
void put_record(uint32_t count, const std::vector<uint32_t> &ids) {
    Ring *r = ring();
    const uint32_t h = r->head;
    RingRecord &rec = r->records[h % busxchg::wire::kRingRecords];
    rec.bit_offset = 0;
    rec.bit_size = 8;
    rec.count = count;
    for (size_t i = 0; i < ids.size() && i < busxchg::wire::kRingIds; ++i) rec.ids[i] = ids[i];
    r->head = h + 1;
    __atomic_store_n(&rec.seq, h + 1, __ATOMIC_RELEASE);
}

class Ring_ : public ::testing::Test {
protected:
    void SetUp() override {
        received().clear();
        system_up(2);
        ASSERT_EQ(protoMemInit(kSelf), 0);
        ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_SHARED_MEMORY), 0);
        ASSERT_EQ(intercom_svr_init(kSelf, record_event), 0);
        for (int i = 0; i < kRanges; ++i)
            ASSERT_EQ(register_mem_out(1, i, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
        register_mem_done();
        load_table({{0x1, kSelf, 0, kSelf, 0, kRanges}});
        ASSERT_TRUE(busxchg::wire::ring_served(busxchg::proto_mem(kSelf)));
        // The first events go the per-message way while the writer asks for
        // the eventfd, and until the receiver has closed the connection of
        // the last of them; from then on they go through the ring.
        bool ringed = false;
        for (int i = 0; i < 10 && !ringed; ++i) {
            const uint32_t tail = ring()->tail;
            const int ends = received().ends;
            write_and_receive(0);
            ringed = ring()->tail == tail + 1;
            if (!ringed) {
                ASSERT_TRUE(serve_until([&] { return received().ends > ends; })) << "its connection stays open";
            }
        }
        ASSERT_TRUE(ringed) << "the writer does not use the ring";
    }

    void TearDown() override { busxchg_set_channel(BUSXCHG_CHANNEL_PER_MESSAGE); }

    // A write into range k and its event, through whichever road it takes.
    void write_and_receive(int k) {
        const size_t before = received().events.size();
        const uint8_t v = ++value_;
        ASSERT_EQ(inputMemWrite(k, 1, &v), 0);
        ASSERT_TRUE(serve_until([&] { return received().events.size() > before; }))
            << "the writer's event did not arrive";
        EXPECT_EQ(received().events.back().range_ids[0], k);
    }

    uint8_t value_ = 0;
};

enum class Hostile { zero_count, huge_count, ids_outside, torn, head_far_on, head_back };

struct HostileCase {
    Hostile kind;
    const char *name;
    size_t handed_on;  // events the receiver hands on from it
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

const HostileCase kHostile[] = {
    {Hostile::zero_count, "a record of no id", 0},
    {Hostile::huge_count, "a record counting more ids than it holds", 0},
    {Hostile::ids_outside, "ids outside the pool beside a valid one", 1},
    {Hostile::torn, "a record published with another claim's number", 0},
    {Hostile::head_far_on, "head far beyond what the ring holds", 0},
    {Hostile::head_back, "head moved back behind tail", 0},
};

class HostileRing : public Ring_, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRing, SkippedAndTheWritersEventsKeepArriving) {
    const HostileCase &c = GetParam();
    ASSERT_EQ(busxchg_set_connect_budget_ms(50), 0);  // a writer that finds the ring full falls back soon
    const size_t before = received().events.size();
    switch (c.kind) {
    case Hostile::zero_count:
        put_record(0, {});
        break;
    case Hostile::huge_count:
        put_record(0xFFFFFFFFu, {1, 2});
        break;
    case Hostile::ids_outside:
        put_record(3, {4096, 2, 0x80000000u});
        break;
    case Hostile::torn: {
        put_record(1, {1});
        RingRecord &rec = ring()->records[(ring()->head - 1) % busxchg::wire::kRingRecords];
        rec.seq += busxchg::wire::kRingRecords;
        break;
    }
    case Hostile::head_far_on:
        ring()->head += 1000;
        break;
    case Hostile::head_back:
        ring()->head -= 5;
        break;
    }
    for (int i = 0; i < 3; ++i) turn();
    if (c.kind == Hostile::torn) {  // reads as a claim not published: skipped at its bound
        monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS);
        turn();
    }
    ASSERT_EQ(received().events.size(), before + c.handed_on);
    if (c.handed_on > 0) {
        EXPECT_EQ(received().events.back().range_count, 1);
        EXPECT_EQ(received().events.back().range_ids[0], 2);
    }
    // Nothing left for the loop to wake for, unless a claim waits for its
    // bound (torn: published under another number, it reads as unpublished).
    if (c.kind != Hostile::torn) {
        EXPECT_FALSE(turn()) << "the wait loop would not sleep";
    }

    for (int k = 0; k < kRanges; ++k) write_and_receive(k);
    busxchg_set_connect_budget_ms(0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileRing, ::testing::ValuesIn(kHostile));

// A writer killed after claiming a record and before publishing it: the
// claim holds up the ring for BUSXCHG_RECV_INCOMPLETE_MS, with the wait
// loop asleep, then it is skipped and what was published behind it is
// handed on; the range the dead writer had queued is reported on the next
// write.
TEST_F(Ring_, AClaimNeverPublishedIsSkippedAfterItsBound) {
    // The bound starts when the receiver first finds the claim: from here
    // on only the test moves the clock, however fast the machine runs.
    monotonic_hold();
    Ring *r = ring();
    const uint32_t dead = r->head;
    r->head = dead + 1;  // claimed, never published
    MemRange *range = protoGetMemRange(0);
    ASSERT_NE(range, nullptr);
    __atomic_or_fetch(&range->state, BUSXCHG_STATE_QUEUED, __ATOMIC_RELAXED);  // queued by the dead writer

    const size_t before = received().events.size();
    const uint8_t v = 0xEE;
    ASSERT_EQ(inputMemWrite(0, 1, &v), 0);  // published behind the dead claim
    for (int i = 0; i < 3; ++i) turn();
    EXPECT_EQ(received().events.size(), before) << "handed on past a claim within its bound";

    monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS - 1);
    turn();
    EXPECT_EQ(received().events.size(), before);
    monotonic_advance(1);
    ASSERT_TRUE(serve_until([&] { return received().events.size() > before; }));
    EXPECT_EQ(received().events.back().range_ids[0], 0);
    EXPECT_GT(r->tail, dead + 1);
    write_and_receive(1);
}

// A record published while the receiver did not sleep comes with no
// wake-up: the receiver finds it when it says it sleeps, and that wait
// does not wait.
TEST_F(Ring_, ARecordFoundOnGoingToSleepEndsTheWaitAtOnce) {
    const size_t before = received().events.size();
    put_record(1, {2});
    EXPECT_TRUE(turn()) << "the wait would wait with a record in the ring";
    ASSERT_EQ(received().events.size(), before + 1);
    EXPECT_EQ(received().events.back().range_ids[0], 2);
    EXPECT_FALSE(turn()) << "the wait would not wait on an empty ring";
    write_and_receive(1);
}

// Valid records flooded into the ring: one turn hands on at most one
// ring's worth, and the writer's events still arrive.
TEST_F(Ring_, AFloodIsHandedOnARingAtATime) {
    const size_t before = received().events.size();
    for (uint32_t i = 0; i < busxchg::wire::kRingRecords; ++i) put_record(1, {3});
    // The records as one more turn finds them.
    turn();
    const size_t first = received().events.size() - before;
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, busxchg::wire::kRingRecords);
    write_and_receive(2);
}

// A writer in another process that finds the ring full waits for room.
// The receiver's next turn takes what the ring holds and wakes it at once
// (it takes back the word the writer set), and the writer's other events
// follow, in the order written.
TEST_F(Ring_, AWriterWaitingForRoomIsWokenByTheTurnThatMakesIt) {
    const int writes = static_cast<int>(busxchg::wire::kRingRecords) + 8;
    const size_t before = received().events.size();
    Child writer = spawn([&] {
        for (int i = 0; i < writes; ++i) {
            const uint8_t v = static_cast<uint8_t>(0x80 + i);
            if (inputMemWrite(i % kRanges, 1, &v) != 0) return 1;
        }
        return 0;
    });
    Ring *r = ring();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (__atomic_load_n(&r->waiters, __ATOMIC_ACQUIRE) != 1 ||
           __atomic_load_n(&r->head, __ATOMIC_ACQUIRE) - r->tail != busxchg::wire::kRingRecords) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer did not wait for room";
        sched_yield();
    }
    turn();
    EXPECT_EQ(__atomic_load_n(&r->waiters, __ATOMIC_ACQUIRE), 0u) << "the waiting writer was not woken";
    ASSERT_TRUE(serve_until([&] { return received().events.size() >= before + writes; }))
        << "got " << received().events.size() - before;
    EXPECT_EQ(wait_child(writer), 0);
    for (int i = 0; i < writes; ++i)
        EXPECT_EQ(received().events[before + i].range_ids[0], i % kRanges) << "event " << i;
}

// A ring that stays full (the receiver does not turn): the writer waits its
// budget, then sends the per-message way; its later events follow the
// socket road until the receiver has taken what the ring held, and arrive
// after the ones in the ring, in the order written.
TEST_F(Ring_, AFullRingTheWriterFallsBackWithoutReordering) {
    ASSERT_EQ(busxchg_set_connect_budget_ms(30), 0);
    const size_t before = received().events.size();
    const int writes = static_cast<int>(busxchg::wire::kRingRecords) + 6;
    for (int i = 0; i < writes; ++i) {
        const uint8_t v = static_cast<uint8_t>(0x40 + i);
        ASSERT_EQ(inputMemWrite(i % kRanges, 1, &v), 0);
    }
    BusxchgDelivery d{};
    ASSERT_EQ(busxchg_get_delivery(kSelf, &d), 0);
    EXPECT_EQ(d.connect_failures, 0u);
    ASSERT_TRUE(serve_until([&] { return received().events.size() >= before + writes; }))
        << "got " << received().events.size() - before;
    for (int i = 0; i < writes; ++i)
        EXPECT_EQ(received().events[before + i].range_ids[0], i % kRanges) << "event " << i;
    busxchg_set_connect_budget_ms(0);
    write_and_receive(3);
}

}  // namespace
