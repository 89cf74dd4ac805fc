// The timer queue: order of expiry, what proto_do_timer runs and returns,
// the clock readings it takes, periodic phase, and handlers that create and
// delete timers.
#include <algorithm>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "timer_fixture.h"

using namespace bxtest;
using namespace timertest;

TEST_F(TimerTest, EqualExpiryTimesRunInTheOrderTheyWereQueued) {
    proto_create_timer(100, 0, record, 1);
    proto_create_timer(100, 0, record, 2);
    proto_create_timer(50, 0, record, 3);
    proto_create_timer(100, 0, record, 4);
    TimerSlot *p = proto_create_timer(40, 1, record, 5);

    clock_advance(40);
    EXPECT_EQ(proto_do_timer(), 10);  // periodic ran, next due is the one at 50
    EXPECT_EQ(p->expire_ms, kStart + 80);
    clock_advance(60);
    std::vector<int> results;
    // Each call runs one timer, so five calls are needed at 100. The periodic one, run for 80, is
    // next due at 120, hence the final wait of 20.
    for (int k = 0; k < 5; ++k) results.push_back(proto_do_timer());
    // At 100: 3 (50), the periodic (80), then 1, 2, 4 (100) in creation order.
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{5, 3, 5, 1, 2, 4}));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 20}));
}

// The periodic timer is re-armed only when it runs, by which time timer 2 already stands at 200.
// It goes in behind its equal, so at 200 the first call runs 2 and returns 0 for the periodic one
// still due.
TEST_F(TimerTest, RequeuedPeriodicTimerGoesBehindOneDueAtTheSameTime) {
    proto_create_timer(100, 1, record, 1);
    clock_advance(100);
    proto_create_timer(100, 0, record, 2);  // due at 200, like the periodic's next run
    EXPECT_EQ(proto_do_timer(), 100);
    clock_advance(100);
    EXPECT_EQ(proto_do_timer(), 0);
    EXPECT_EQ(proto_do_timer(), 100);
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{1, 2, 1}));
}

// Timer 1 is due at INT32_MIN + 15 and timer 2 at INT32_MAX - 8. A plain signed comparison would
// put timer 1 first; the order has to follow the distance from the clock, 8 ms against 32.
TEST_F(TimerTest, OrderHoldsAcrossTheWrapOfTheClock) {
    clock_set(INT32_MAX - 16);
    proto_create_timer(32, 0, record, 1);  // due 16 ms after the wrap
    proto_create_timer(8, 0, record, 2);   // due before it
    EXPECT_EQ(proto_do_timer(), 8);
    clock_advance(8);
    EXPECT_EQ(proto_do_timer(), 24);
    clock_advance(24);
    EXPECT_EQ(clock_now(), INT32_MIN + 15);
    EXPECT_EQ(proto_do_timer(), -1);
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{2, 1}));
}

TEST_F(TimerTest, DeletedQueuedTimerNeverRunsAndOthersKeepTheirOrder) {
    proto_create_timer(10, 0, record, 1);
    TimerSlot *b = proto_create_timer(20, 1, record, 2);
    proto_create_timer(30, 0, record, 3);
    TimerSlot *d = proto_create_timer(40, 0, record, 4);
    proto_delete_timer(b);
    proto_delete_timer(d);  // the tail
    clock_advance(1000);
    while (proto_do_timer() != -1) {
    }
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{1, 3}));
}

TEST_F(TimerTest, EmptyQueueReturnsMinusOneWithoutReadingTheClock) {
    uint32_t reads = 99;
    EXPECT_EQ(do_timer(&reads), -1);
    EXPECT_EQ(reads, 0u);

    TimerSlot *t = proto_create_timer(10, 0, record, 1);
    proto_delete_timer(t);
    EXPECT_EQ(do_timer(&reads), -1);
    EXPECT_EQ(reads, 0u);
    EXPECT_TRUE(runs().empty());
}

// Readings follow from the path taken: one for the due check, one more to re-arm a periodic timer,
// and one to work out the wait if a timer is still queued. The periodic timer's second run falls
// at 200 behind the one-shot, so that moment takes two calls.
TEST_F(TimerTest, EachCallTakesTheClockReadingsItNeeds) {
    proto_create_timer(100, 1, record, 1);
    proto_create_timer(200, 0, record, 2);
    uint32_t reads = 0;

    EXPECT_EQ(do_timer(&reads), 100);  // nothing due: check, then the wait
    EXPECT_EQ(reads, 2u);
    clock_advance(100);
    EXPECT_EQ(do_timer(&reads), 100);  // periodic: check, re-arm, wait
    EXPECT_EQ(reads, 3u);
    clock_advance(100);
    EXPECT_EQ(do_timer(&reads), 0);  // at 200 the periodic follows the one-shot
    EXPECT_EQ(reads, 2u);            // one-shot with others queued: check, wait
    EXPECT_EQ(do_timer(&reads), 100);
    EXPECT_EQ(reads, 3u);
    TimerSlot *last = proto_create_timer(0, 0, record, 3);
    proto_delete_timer(last);
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{1, 2, 1}));
}

TEST_F(TimerTest, LastOneShotTimerTakesOneReading) {
    proto_create_timer(0, 0, record, 1);
    uint32_t reads = 0;
    EXPECT_EQ(do_timer(&reads), -1);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(runs(), std::vector<uintptr_t>{1});
}

namespace {

TimerSlot *self;
// Copied inside the handler, because both fields have changed by the time proto_do_timer returns.
uint32_t flags_after_delete;
TimerSlot *link_after_delete;

void delete_self(uintptr_t arg) {
    record(arg);
    proto_delete_timer(self);
    flags_after_delete = self->timer_flags;
    link_after_delete = self->pool_link;
}

}  // namespace

TEST_F(TimerTest, HandlerDeletingItsOwnPeriodicTimerEndsItAfterReturning) {
    self = proto_create_timer(50, 1, delete_self, 7);
    proto_create_timer(500, 0, record, 8);
    clock_advance(50);
    std::string out;
    int next = 0;
    out = capture_stdout([&] { next = proto_do_timer(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(next, 450);
    EXPECT_EQ(flags_after_delete, BUSXCHG_TIMER_RUNNING) << "only the repeat bit is cleared";
    EXPECT_EQ(link_after_delete, in_use()) << "freed while its handler ran";
    EXPECT_NE(self->pool_link, in_use());
    EXPECT_EQ(self->timer_flags, 0u);

    clock_advance(1000);
    while (proto_do_timer() != -1) {
    }
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{7, 8}));
    // self was freed at 50 and the slot of timer 8 only at 1050. The list hands out the latest one
    // first, so self would come back second.
    TimerSlot *again = proto_create_timer(10, 0, record, 0);
    EXPECT_NE(again, self) << "the slot run after it was freed later";
}

namespace {

TimerSlot *created_in_handler;

void create_another(uintptr_t arg) {
    record(arg);
    created_in_handler = proto_create_timer(30, 0, record, arg + 1);
}

}  // namespace

// The handler's timer must take another slot, since t is held until the handler returns. Created
// at 10, it is due at 40; t is then reused for a timer due at 15, which runs first although it was
// created later.
TEST_F(TimerTest, OneShotSlotIsFreedAfterItsHandlerAndHandedOutNext) {
    TimerSlot *t = proto_create_timer(10, 0, create_another, 1);
    clock_advance(10);
    EXPECT_EQ(proto_do_timer(), 30);
    ASSERT_NE(created_in_handler, nullptr);
    EXPECT_NE(created_in_handler, t) << "a running slot is still in use";
    EXPECT_NE(t->pool_link, in_use());
    EXPECT_EQ(proto_create_timer(5, 0, record, 9), t);

    clock_advance(30);
    while (proto_do_timer() != -1) {
    }
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{1, 9, 2}));
}

TEST_F(TimerTest, TypeTwoTimerRunsOnTheFirstCallAfterCreation) {
    proto_create_timer(100, 0, record, 1);
    TimerSlot *t = proto_create_timer(60, 2, record, 2);
    EXPECT_EQ(proto_do_timer(), 60);
    EXPECT_EQ(runs(), std::vector<uintptr_t>{2});
    EXPECT_EQ(t->expire_ms, kStart + 60);
}

// The next expiry is the due time plus 100 unless the handler returns later than that; then it is
// the time of the return. A handler of 60 ms gives 100 and a wait of 40, while 250 ms gives 250
// and a wait of 0, with the missed periods dropped instead of made up.
struct LateCase {
    const char *what;
    int32_t start;
    int32_t handler_ms;   // how long the first run's handler takes
    int32_t next_after;   // expected next expiry, after the first due time
};

void PrintTo(const LateCase &c, std::ostream *os) { *os << c.what; }

class LatePeriodicTest : public TimerTest, public ::testing::WithParamInterface<LateCase> {};

namespace {

int32_t handler_ms;

// Moving the fake clock makes the handler look slow to proto_do_timer, which reads the clock again
// after it returns.
void slow(uintptr_t arg) {
    record(arg);
    clock_advance(handler_ms);
}

}  // namespace

TEST_P(LatePeriodicTest, NextExpiryKeepsThePhaseOrRestartsFromTheLateReturn) {
    const LateCase c = GetParam();
    clock_set(c.start);
    TimerSlot *t = proto_create_timer(100, 1, slow, 1);
    // Unsigned sums, because the cases across the wrap would overflow int32_t, which is undefined.
    // From INT32_MAX - 150 the due time is INT32_MAX - 50, and 250 more gives INT32_MIN + 199.
    const int32_t due = static_cast<int32_t>(static_cast<uint32_t>(c.start) + 100u);
    const int32_t want = static_cast<int32_t>(static_cast<uint32_t>(due) + static_cast<uint32_t>(c.next_after));

    clock_advance(100);
    handler_ms = c.handler_ms;
    int wait = proto_do_timer();
    EXPECT_EQ(t->expire_ms, want);
    EXPECT_EQ(wait, c.next_after - c.handler_ms < 0 ? 0 : c.next_after - c.handler_ms);

    // From then on every interval, counted from that expiry.
    handler_ms = 0;
    // With a wait of 0 the clock already stands at the next expiry. Otherwise it goes to one
    // millisecond before, to show that the timer does not run early, and then onto it.
    if (wait > 0) {
        clock_advance(wait - 1);
        EXPECT_EQ(proto_do_timer(), 1);
        clock_advance(1);
    }
    EXPECT_EQ(clock_now(), want);
    EXPECT_EQ(proto_do_timer(), 100);
    EXPECT_EQ(t->expire_ms, static_cast<int32_t>(static_cast<uint32_t>(want) + 100u));
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{1, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Phase, LatePeriodicTest,
    ::testing::Values(LateCase{"on time", 1000, 0, 100}, LateCase{"slow but in time", 1000, 60, 100},
                      LateCase{"returns exactly at the next due time", 1000, 100, 100},
                      LateCase{"one ms late", 1000, 101, 101}, LateCase{"misses two periods", 1000, 250, 250},
                      LateCase{"late across the wrap", INT32_MAX - 150, 250, 250},
                      LateCase{"in time across the wrap", INT32_MAX - 120, 40, 100}),
    [](const ::testing::TestParamInfo<LateCase> &info) { return test_name(info.param.what); });

// Re-armed with no interval, the timer is due again after each run and keeps the head, so the
// one-shot at 1000 waits. The clock moves by 7 at k = 0, 3, 6 and 9, 28 ms in all, which is what
// the last line takes off.
TEST_F(TimerTest, IntervalZeroTimerKeepsTheLoopAtZero) {
    proto_create_timer(1000, 0, record, 2);
    TimerSlot *t = proto_create_timer(0, 1, record, 1);
    for (int k = 0; k < 10; ++k) {
        ASSERT_EQ(proto_do_timer(), 0) << "call " << k;
        if (k % 3 == 0) clock_advance(7);
    }
    EXPECT_EQ(runs(), std::vector<uintptr_t>(10, 1));
    proto_delete_timer(t);
    EXPECT_EQ(proto_do_timer(), 1000 - 28);
}
