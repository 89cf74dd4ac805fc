// Why a timer operation fails: the reason in errno for each failure result.
#include <cerrno>

#include "timer_fixture.h"

using namespace timertest;

namespace {

void nothing_to_do(uintptr_t) {}

TEST_F(TimerTest, EveryFailureSaysWhy) {
    for (int k = 0; k < BUSXCHG_TIMER_SLOTS; ++k) ASSERT_NE(proto_create_timer(1000, 0, nothing_to_do, 0), nullptr);
    struct Case {
        const char *what;
        TimerSlot *(*call)();
        int reason;
    };
    const Case cases[] = {
        {"proto_create_timer with every slot in use", [] { return proto_create_timer(1000, 0, nothing_to_do, 0); },
         ENOSPC},
        {"proto_enqueue_timer without a slot", [] { return proto_enqueue_timer(nullptr); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_EQ(errno, c.reason);
    }
}

// An empty queue is no failure: proto_do_timer's -1 means "no time-out".
TEST_F(TimerTest, AnEmptyQueueLeavesErrnoAlone) {
    errno = 0;
    EXPECT_EQ(proto_do_timer(), -1);
    EXPECT_EQ(errno, 0);
}

}  // namespace
