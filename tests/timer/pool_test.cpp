// Timer slots: creation by type, the order slots are handed out in, an
// exhausted pool, and freeing addresses that are not a slot in use.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "timer_fixture.h"

using namespace bxtest;
using namespace timertest;

namespace {

// Raw copy of the whole pool, so that two snapshots compare every field of every slot at once.
// first must be the pool's first slot: the copy reads BUSXCHG_TIMER_SLOTS slots from there, and a
// later slot would make it run past the end.
std::vector<unsigned char> pool_bytes(const TimerSlot *first) {
    std::vector<unsigned char> bytes(sizeof(TimerSlot) * BUSXCHG_TIMER_SLOTS);
    std::memcpy(bytes.data(), first, bytes.size());
    return bytes;
}

}  // namespace

TEST_F(TimerTest, SlotsAreHandedOutInPoolOrderThenMostRecentlyFreedFirst) {
    std::vector<TimerSlot *> s;
    for (int k = 0; k < 4; ++k) s.push_back(proto_create_timer(1000, 0, record, k));
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(s[k], s[0] + k) << "creation " << k;
        EXPECT_EQ(s[k]->pool_link, in_use());
    }

    // Deleting slot 1 and then slot 2 leaves the free list as 2, 1, 4 and on, so the next three
    // creations must return 2, 1 and then the untouched slot 4.
    proto_delete_timer(s[1]);
    proto_delete_timer(s[2]);
    EXPECT_NE(s[1]->pool_link, in_use());
    // pool_link has two uses: it holds the in_use() mark while a slot is handed out, and the next
    // free slot once it is freed.
    EXPECT_EQ(s[2]->pool_link, s[1]) << "freed slot goes in front of the free list";
    EXPECT_EQ(proto_create_timer(1000, 0, record, 0), s[2]);
    EXPECT_EQ(proto_create_timer(1000, 0, record, 0), s[1]);
    EXPECT_EQ(proto_create_timer(1000, 0, record, 0), s[0] + 4);
}

struct TypeCase {
    const char *what;
    int type;
    int32_t interval;
    uint32_t flags;
    int32_t first_expiry;  // from the creation time
    bool periodic;
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.what; }

class TimerTypeTest : public TimerTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TimerTypeTest, CreationReadsTheClockOnceAndSetsExpiryAndRepeat) {
    const TypeCase c = GetParam();
    TimerSlot *t = proto_create_timer(c.interval, c.type, record, 42);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(clock_reads(), 1u);
    EXPECT_EQ(t->timer_flags, c.flags);
    EXPECT_EQ(t->timer_type, c.type);
    EXPECT_EQ(t->interval_ms, c.interval);
    EXPECT_EQ(t->handler, &record);
    EXPECT_EQ(t->handler_arg, 42u);
    EXPECT_EQ(t->expire_ms, kStart + c.first_expiry);
    EXPECT_EQ(t->pool_link, in_use());

    // Stop one millisecond short of the due time to show that nothing runs early: for 250 the
    // clock goes to 249 and the call returns the 1 ms left. A row with first_expiry 0 skips this,
    // as its timer is due already.
    if (c.first_expiry > 0) {
        clock_advance(c.first_expiry - 1);
        EXPECT_EQ(proto_do_timer(), 1);
        EXPECT_TRUE(runs().empty());
        clock_advance(1);
    }
    int next = proto_do_timer();
    ASSERT_EQ(runs(), std::vector<uintptr_t>{42});
    if (c.periodic) {
        EXPECT_EQ(next, c.interval);
        EXPECT_EQ(t->pool_link, in_use());
        EXPECT_EQ(t->expire_ms, kStart + c.first_expiry + c.interval);
        EXPECT_EQ(t->timer_flags, BUSXCHG_TIMER_REPEAT);
    } else {
        EXPECT_EQ(next, -1);
        EXPECT_NE(t->pool_link, in_use());
        EXPECT_EQ(proto_create_timer(10, 0, record, 0), t);
    }
}

// gtest wants unique names of letters, digits and underscores, and test_name turns other
// characters into underscores. Descriptions must still differ after that: "type -1" would become
// type__1.
INSTANTIATE_TEST_SUITE_P(Types, TimerTypeTest,
                         ::testing::Values(TypeCase{"one shot", 0, 250, 0, 250, false},
                                           TypeCase{"periodic", 1, 250, BUSXCHG_TIMER_REPEAT, 250, true},
                                           TypeCase{"periodic due at once", 2, 250, BUSXCHG_TIMER_REPEAT, 0, true},
                                           // other types run once, one interval after creation
                                           TypeCase{"type 3", 3, 250, 0, 250, false},
                                           TypeCase{"type minus 1", -1, 40, 0, 40, false}),
                         [](const ::testing::TestParamInfo<TypeCase> &info) { return test_name(info.param.what); });

TEST_F(TimerTest, ExhaustedPoolRefusesCreationAndKeepsEveryTimer) {
    std::vector<TimerSlot *> s;
    for (int k = 0; k < BUSXCHG_TIMER_SLOTS; ++k) {
        // Slot k is due at kStart + k + 1 with argument k, so the expiry order is also the slot
        // order and the run record can be checked against the slot numbers.
        s.push_back(proto_create_timer(k + 1, 0, record, k));
        ASSERT_EQ(s.back(), s[0] + k);
    }
    auto before = pool_bytes(s[0]);
    std::string out = capture_stdout([] { EXPECT_EQ(proto_create_timer(5, 1, record, 999), nullptr); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(pool_bytes(s[0]), before) << "the pool was rebuilt or changed";

    // One free slot allows exactly one more creation. The newcomer in slot 40 is due at kStart + 1
    // instead of the old timer's kStart + 41, so it runs early and 40 itself is missing from the
    // record.
    proto_delete_timer(s[40]);
    EXPECT_EQ(proto_create_timer(1, 0, record, 1000), s[40]);
    EXPECT_EQ(proto_create_timer(1, 0, record, 1001), nullptr);

    // Every timer still runs once, in expiry order, and then the queue is empty.
    clock_advance(BUSXCHG_TIMER_SLOTS);
    int calls = 0;
    while (proto_do_timer() != -1) ASSERT_LT(++calls, 2 * BUSXCHG_TIMER_SLOTS);
    std::vector<uintptr_t> want;
    for (int k = 0; k < BUSXCHG_TIMER_SLOTS; ++k) {
        if (k == 1) want.push_back(1000);  // expiry 1, queued after the one of slot 0
        if (k != 40) want.push_back(k);
    }
    EXPECT_EQ(runs(), want);
    EXPECT_EQ(proto_create_timer(1, 0, record, 0), s[127]) << "last one run is freed last";
}

TEST_F(TimerTest, AddressesNotInUseAreReportedAndChangeNothing) {
    TimerSlot *s0 = proto_create_timer(100, 1, record, 0);
    TimerSlot *s1 = proto_create_timer(200, 0, record, 1);
    TimerSlot *s2 = proto_create_timer(300, 0, record, 2);
    proto_delete_timer(s2);
    proto_delete_timer(s1);

    // Carries the in-use mark without belonging to the pool, so only a check of the address can
    // refuse it.
    static TimerSlot foreign;
    foreign.pool_link = in_use();
    foreign.expire_ms = kStart;
    struct Case {
        const char *what;
        TimerSlot *slot;
    } cases[] = {
        {"freed already", s1},
        {"never handed out", s0 + 7},
        {"last pool slot, never handed out", s0 + BUSXCHG_TIMER_SLOTS - 1},
        {"inside a slot, misaligned", reinterpret_cast<TimerSlot *>(reinterpret_cast<char *>(s0) + 4)},
        {"one past the pool", s0 + BUSXCHG_TIMER_SLOTS},
        {"not of the pool, marked in use", &foreign},
    };
    using Op = void (*)(TimerSlot *);
    const struct {
        const char *name;
        Op op;
    } ops[] = {{"free_timer", free_timer}, {"proto_delete_timer", proto_delete_timer}};

    for (const auto &op : ops) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(op.name) + " on a slot " + c.what);
            auto pool = pool_bytes(s0);
            TimerSlot foreign_before = foreign;
            std::string out = capture_stdout([&] { op.op(c.slot); });
            EXPECT_EQ(out, "tm is not in use\r\n");
            EXPECT_EQ(pool_bytes(s0), pool);
            EXPECT_EQ(std::memcmp(&foreign, &foreign_before, sizeof foreign), 0);
        }
    }
    // Null is where the two calls differ: free_timer reports it, proto_delete_timer accepts it
    // silently.
    EXPECT_EQ(capture_stdout([] { free_timer(nullptr); }), "tm is not in use\r\n");
    EXPECT_EQ(capture_stdout([] { proto_delete_timer(nullptr); }), "");

    // The free list is what it was: s1, s2, then the rest of the pool.
    EXPECT_EQ(proto_create_timer(10, 0, record, 0), s1);
    EXPECT_EQ(proto_create_timer(10, 0, record, 0), s2);
    EXPECT_EQ(proto_create_timer(10, 0, record, 0), s0 + 3);
    // s0 is untouched and still queued.
    EXPECT_EQ(s0->pool_link, in_use());
    // At kStart + 100 the three new one-shots, due at +10, run first and return 0 each. s0 runs
    // fourth, is re-armed for +200 and makes the call return 100, which ends the loop. All four
    // carry argument 0.
    clock_advance(100);
    while (proto_do_timer() == 0) {
    }
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{0, 0, 0, 0}));
}

// A second insertion would make the slot link to itself, and c and d would both be a. With one
// entry the list is a, a + 2, because b still holds a + 1.
TEST_F(TimerTest, FreeingTwiceNeverListsASlotTwice) {
    TimerSlot *a = proto_create_timer(100, 0, record, 0);
    TimerSlot *b = proto_create_timer(100, 0, record, 0);
    proto_delete_timer(a);
    EXPECT_EQ(capture_stdout([&] { free_timer(a); }), "tm is not in use\r\n");
    EXPECT_EQ(capture_stdout([&] { proto_delete_timer(a); }), "tm is not in use\r\n");

    TimerSlot *c = proto_create_timer(100, 0, record, 0);
    TimerSlot *d = proto_create_timer(100, 0, record, 0);
    EXPECT_EQ(c, a);
    EXPECT_NE(d, a) << "the slot stood on the free list twice";
    EXPECT_NE(d, b);
    EXPECT_EQ(d, a + 2);
}

// Interval 0 makes the timer due at once. With a null handler the run is reduced to taking the
// slot off the queue and freeing it, so the first call already returns -1.
TEST_F(TimerTest, TimerWithoutHandlerRunsWithoutCallingAnything) {
    TimerSlot *t = proto_create_timer(0, 0, nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(proto_do_timer(), -1);
    EXPECT_NE(t->pool_link, in_use());
    EXPECT_EQ(proto_enqueue_timer(nullptr), nullptr);
    EXPECT_EQ(proto_do_timer(), -1);
}
