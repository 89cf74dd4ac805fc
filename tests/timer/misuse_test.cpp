// Misuse of the timer calls: whatever sequence a caller makes, the queue
// stays sound.  Every case runs its sequence beside a periodic timer that
// must keep its period and a timer deleted before the sequence that must
// never run, and then checks that the loop never gets 0 without a timer to
// run and that every slot can still be handed out exactly once.
#include <cerrno>
#include <algorithm>
#include <ostream>
#include <set>

#include "timer_fixture.h"

using namespace bxtest;
using namespace timertest;

namespace {

constexpr uintptr_t kPeriodic = 100;  // every 10 ms, all along
constexpr uintptr_t kDeleted = 200;   // deleted before the misuse

// What a handler does when it runs, set by the case.
void (*g_in_handler)(TimerSlot *self) = nullptr;
TimerSlot *g_self = nullptr;

void misbehave(uintptr_t arg) {
    record(arg);
    if (g_in_handler != nullptr && g_self != nullptr) g_in_handler(g_self);
}

// A refused call: NULL with errno EINVAL.
void expect_refused(TimerSlot *result) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(errno, EINVAL);
}

struct MisuseCase {
    const char *what;
    void (*run)();
};

void PrintTo(const MisuseCase &c, std::ostream *os) { *os << c.what; }

// Runs the loop until g_self, due at once, has run.
void run_self_now() {
    for (int k = 0; k < 4 && std::find(runs().begin(), runs().end(), uintptr_t{7}) == runs().end(); ++k)
        proto_do_timer();
    ASSERT_NE(std::find(runs().begin(), runs().end(), uintptr_t{7}), runs().end());
}

const MisuseCase kCases[] = {
    {"enqueue a slot freed after its one-shot run",
     [] {
         TimerSlot *t = proto_create_timer(0, 0, record, 1);
         ASSERT_EQ(proto_do_timer(), 10);  // ran and freed; the periodic one is next
         expect_refused(proto_enqueue_timer(t));
     }},
    {"enqueue a deleted slot",
     [] {
         TimerSlot *t = proto_create_timer(5, 1, record, 1);
         proto_delete_timer(t);
         expect_refused(proto_enqueue_timer(t));
     }},
    {"enqueue the head again",
     [] {
         TimerSlot *t = proto_create_timer(1, 1, record, 1);
         expect_refused(proto_enqueue_timer(t));
         proto_delete_timer(t);
     }},
    {"enqueue the last queued slot again",
     [] {
         TimerSlot *t = proto_create_timer(500, 1, record, 1);
         expect_refused(proto_enqueue_timer(t));
         proto_delete_timer(t);
     }},
    {"enqueue an address outside the pool",
     [] {
         static TimerSlot foreign;
         foreign.pool_link = in_use();
         expect_refused(proto_enqueue_timer(&foreign));
     }},
    {"free_timer on a queued slot, then create",
     [] {
         TimerSlot *t = proto_create_timer(3, 1, record, 1);
         free_timer(t);
         TimerSlot *again = proto_create_timer(1000, 0, record, 2);
         EXPECT_EQ(again, t) << "the freed slot is handed out next";
         proto_delete_timer(again);
     }},
    {"handler frees itself, then creates a periodic timer",
     [] {
         g_self = proto_create_timer(1000, 2, misbehave, 7);
         g_in_handler = [](TimerSlot *self) {
             free_timer(self);
             TimerSlot *fresh = proto_create_timer(1000, 1, record, 8);
             EXPECT_NE(fresh, self) << "the running slot was handed out";
             proto_delete_timer(fresh);
         };
         run_self_now();
         g_in_handler = nullptr;
         EXPECT_NE(g_self->pool_link, in_use()) << "freed once its handler returned";
     }},
    {"handler frees itself, then creates a one-shot timer that must run",
     [] {
         g_self = proto_create_timer(0, 0, misbehave, 7);
         g_in_handler = [](TimerSlot *self) {
             free_timer(self);
             proto_create_timer(4, 0, record, 9);
         };
         run_self_now();
         g_in_handler = nullptr;
         clock_advance(4);
         for (int k = 0; k < 4; ++k) proto_do_timer();
         EXPECT_EQ(std::count(runs().begin(), runs().end(), uintptr_t{9}), 1);
     }},
    {"handler deletes itself, then enqueues itself",
     [] {
         g_self = proto_create_timer(1000, 2, misbehave, 7);
         g_in_handler = [](TimerSlot *self) {
             proto_delete_timer(self);
             expect_refused(proto_enqueue_timer(self));
         };
         run_self_now();
         g_in_handler = nullptr;
         EXPECT_NE(g_self->pool_link, in_use());
     }},
    {"periodic handler enqueues itself",
     [] {
         g_self = proto_create_timer(1000, 2, misbehave, 7);
         g_in_handler = [](TimerSlot *self) { expect_refused(proto_enqueue_timer(self)); };
         run_self_now();
         g_in_handler = nullptr;
         EXPECT_EQ(g_self->pool_link, in_use());
         proto_delete_timer(g_self);
     }},
    {"interval INT32_MIN and other negative intervals of the periodic types",
     [] {
         for (int type : {1, 2})
             for (int32_t interval : {INT32_MIN, INT32_MIN + 1, -1}) {
                 SCOPED_TRACE(testing::Message() << "type " << type << ", interval " << interval);
                 errno = 0;
                 expect_refused(proto_create_timer(interval, type, record, 1));
             }
     }},
    {"one-shot timers with INT32_MIN and other negative intervals run at once",
     [] {
         for (int type : {0, 3})
             for (int32_t interval : {INT32_MIN, INT32_MIN + 1, -1}) {
                 SCOPED_TRACE(testing::Message() << "type " << type << ", interval " << interval);
                 runs().clear();
                 TimerSlot *t = proto_create_timer(interval, type, record, 5);
                 ASSERT_NE(t, nullptr);
                 EXPECT_EQ(t->interval_ms, 0);
                 EXPECT_EQ(proto_do_timer(), 10) << "ran at once; the periodic timer is next";
                 EXPECT_EQ(runs(), std::vector<uintptr_t>{5});
                 EXPECT_NE(t->pool_link, in_use()) << "freed after its run";
             }
     }},
};

class TimerMisuseTest : public TimerTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(TimerMisuseTest, LeavesTheQueueSound) {
    TimerSlot *periodic = proto_create_timer(10, 1, record, kPeriodic);
    TimerSlot *deleted = proto_create_timer(10, 1, record, kDeleted);
    ASSERT_NE(periodic, nullptr);
    ASSERT_NE(deleted, nullptr);
    proto_delete_timer(deleted);

    errno = 0;
    GetParam().run();
    runs().clear();

    // 200 ms, a millisecond at a time: every 0 from the loop is followed by
    // a run, the periodic timer keeps its 10 ms period, the deleted one
    // never runs, and nothing else is left queued.
    for (int ms = 0; ms < 200; ++ms) {
        clock_advance(1);
        bool promised = false;  // the last call returned 0
        for (int calls = 0;; ++calls) {
            ASSERT_LE(calls, 2 * BUSXCHG_TIMER_SLOTS) << "the loop spins at " << ms << " ms";
            size_t before = runs().size();
            int wait = proto_do_timer();
            if (promised) {
                ASSERT_GT(runs().size(), before) << "0 without a run at " << ms << " ms";
            }
            if (wait != 0) {
                ASSERT_GT(wait, 0) << "at " << ms << " ms";
                ASSERT_LE(wait, 10) << "at " << ms << " ms the periodic timer is not the head";
                break;
            }
            promised = true;
        }
    }
    std::vector<uintptr_t> want(20, kPeriodic);
    EXPECT_EQ(runs(), want);

    // The pool: the periodic slot and 127 more, each handed out once.
    std::set<TimerSlot *> slots{periodic};
    for (int k = 1; k < BUSXCHG_TIMER_SLOTS; ++k) {
        TimerSlot *t = proto_create_timer(1000, 0, record, 0);
        ASSERT_NE(t, nullptr) << "slot " << k;
        EXPECT_TRUE(slots.insert(t).second) << "handed out twice: slot " << (t - periodic);
    }
    EXPECT_EQ(proto_create_timer(1000, 0, record, 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sequences, TimerMisuseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MisuseCase> &info) {
                             return test_name(info.param.what);
                         });

// The 0 of proto_do_timer promises a run: a head exactly 2^31 ms away is
// neither due nor reported as due, however it got its expiry.
TEST_F(TimerTest, HeadHalfTheClockAwayIsNotReportedDue) {
    TimerSlot *t = proto_create_timer(1000, 0, record, 1);
    ASSERT_NE(t, nullptr);
    t->expire_ms = static_cast<int32_t>(static_cast<uint32_t>(clock_now()) + 0x80000000u);
    EXPECT_EQ(proto_do_timer(), INT32_MAX);
    EXPECT_TRUE(runs().empty());
    clock_advance(1);
    EXPECT_EQ(proto_do_timer(), INT32_MAX);
    proto_delete_timer(t);
    EXPECT_EQ(proto_do_timer(), -1);
}

}  // namespace
