// The opt-in connection budget (call and environment) on the monotonic
// clock, and xchgsend, whose budget is 1000 ms unless --wait says otherwise:
// into a dead owner it returns within it, having written, with status 3.
#include <chrono>
#include <cstdlib>

#include "health_fixture.h"

using namespace bxtest;

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a lower bound checked against it is met only once that
// time has fully passed.
long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

const char kFailed[] = "error: intercom_cli_init, 1980. connect fail.\r\nerror: SendRangeEvent, 1337 fd -1\r\n";

// No owner is started, so every attempt fails and only the budget ends the call. At least 300 ms
// shows that it kept trying until then.
TEST(Budget, BoundsTheAttemptsOfIntercomCliInit) {
    ASSERT_EQ(busxchg_set_connect_budget_ms(300), 0);
    int fd = 0;
    auto start = Clock::now();
    std::string out = capture_stdout([&] { fd = intercom_cli_init(1); });
    const long took = ms_since(start);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "error: intercom_cli_init, 1980. connect fail.\r\n");
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 5000);  // the default would be ten seconds
}

// The accepted 100 ms is what makes the last check meaningful: had a refused value brought back
// the ten-second default, the call would overrun 5000 ms.
TEST(Budget, RefusesValuesOutsideItsRangeAndKeepsTheSetting) {
    ASSERT_EQ(busxchg_set_connect_budget_ms(100), 0);
    for (int bad : {-1, BUSXCHG_CONNECT_BUDGET_MAX_MS + 1, INT32_MIN}) {
        // Cleared each round, so that EINVAL cannot be left over from the value before.
        errno = 0;
        EXPECT_EQ(busxchg_set_connect_budget_ms(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    auto start = Clock::now();
    capture_stdout([] { EXPECT_EQ(intercom_cli_init(1), -1); });
    EXPECT_LT(ms_since(start), 5000);
}

TEST(Budget, EnvironmentIsAppliedWhenTheProcessAttaches) {
    system_up(2);
    // Has to be set before protoMemInit, since attaching is what applies it.
    ASSERT_EQ(setenv("BUSXCHG_CONNECT_BUDGET_MS", "200", 1), 0);
    ASSERT_EQ(protoMemInit(0), 0);
    auto start = Clock::now();
    capture_stdout([] { EXPECT_EQ(intercom_cli_init(1), -1); });
    const long took = ms_since(start);
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 5000);
}

// The four values are no number, a negative one, one above the maximum of 3600000, and a number
// with trailing letters. Each round attaches anew in the same process, so the variable must be
// read again every time.
TEST(Budget, BadEnvironmentValueIsReportedOnce) {
    system_up(2);
    std::vector<std::string> lines;
    // The handler captures nothing and reaches the vector through its argument. It is taken out
    // again at the end, before the vector it points to goes away.
    busxchg_set_message_handler([](const char *line, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(line); },
                                &lines);
    for (const char *bad : {"soon", "-5", "3600001", "12ms"}) {
        lines.clear();
        ASSERT_EQ(setenv("BUSXCHG_CONNECT_BUDGET_MS", bad, 1), 0);
        ASSERT_EQ(protoMemInit(0), 0);
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_EQ(lines[0], std::string("busxchg: BUSXCHG_CONNECT_BUDGET_MS=") + bad +
                                " is no number of milliseconds from 0 to 3600000; the default is used");
    }
    busxchg_set_message_handler(nullptr, nullptr);
}

RunResult xchgsend(std::vector<std::string> args) {
    args.insert(args.begin(), XCHGSEND_PATH);
    return run_program(args);
}

// Goes to stderr and is expected in every case below, as --quiet empties only stdout.
const char kLost[] =
    "xchgsend: protocol 1 could not be reached (Connection refused): 1 range event lost; the data is in its memory\n";

TEST(Budget, XchgsendIntoADeadOwnerWritesAndExitsWithThreeWithinItsBudget) {
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    start_owner(1, Owner::died);
    struct Case {
        std::vector<std::string> options;
        long at_least_ms;
        const char *out;
    } cases[] = {
        {{}, 1000, kFailed},
        {{"--wait", "300"}, 300, kFailed},
        {{"--wait=200", "--quiet"}, 200, ""},
    };
    // Gives each case its own last byte: 16 % 10 makes the data 01020306, then 01020307 and
    // 01020308. Bytes left by an earlier case therefore cannot pass the memory check.
    uint8_t value = 0x10;
    for (const Case &c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-p", "0", "0", "0102030" + std::to_string(value % 10)});
        auto start = Clock::now();
        RunResult r = xchgsend(args);
        const long took = ms_since(start);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, kLost);
        EXPECT_EQ(r.out, c.out);
        EXPECT_GE(took, c.at_least_ms);
        // The 4000 ms on top leave room for process start on a slow machine, yet stay below the
        // library's ten-second default.
        EXPECT_LT(took, c.at_least_ms + 4000);
        const uint8_t *out = protoOutputMemGet(1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out[3], 0x00 + value % 10) << "the data is in the destination's memory";
        ++value;
    }
}

TEST(Budget, XchgsendIntoALiveOwnerExitsWithZero) {
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    Child owner = start_owner(1, Owner::listens);
    RunResult r = xchgsend({"-p", "0", "0", "01020304"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // Zero is refused here with status 1, although the environment variable's range starts at 0.
    // Only the start of stderr is compared, so more text may follow.
    r = xchgsend({"-p", "0", "--wait", "0", "0", "01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("xchgsend: bad --wait '0': a number of ms from 1 to 3600000\n", 0), 0u) << r.err;
    kill_child(owner, SIGKILL);
    wait_child(owner);
}

}  // namespace
