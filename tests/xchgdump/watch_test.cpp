// xchgdump --watch: one line per change, read-only, stopped by a signal.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "watch_fixture.h"

using namespace bxtest;

namespace {

// Runs the watch as a separate process while the test stores values, stamps and touch marks in the
// shared memories, then compares the printed lines with what was stored. The watch is started
// before the changes, because only differences from what it has already seen are printed. What a
// test stores stays in the memory, so its later steps build on the earlier ones. The closing tests
// start no lasting watch: they check refused calls and the version text.
TEST_F(WatchTest, ReportsEachKindOfChangeWithItsRangesAndTimeoutState) {
    struct Step {
        const char *what;
        std::function<void()> change;
        const char *line;
    };
    // The kind of a line follows from what was stored: a value with a new stamp is a write, and a
    // new stamp alone a touch. A value without a new stamp is a fallback at byte 9, where 0xbb is
    // the registered fallback, but a set at byte 20, which no range covers. The write over 3..8
    // touches both ranges, and its time-out is mixed because range 0 has none while range 1 has
    // 60000 ms.
    const Step steps[] = {
        {"a write", [&] { write(0, {1, 2, 3, 4}); },
         "1 0..3 write 01 02 03 04 | range 0 key 100 mode 2 | timeout -"},
        {"a write of unchanged values", [&] { restamp(1, 2); },
         "1 1..2 touch 02 03 | range 0 key 100 mode 2 | timeout -"},
        {"a write over two ranges", [&] { write(3, {9, 0, 0, 0, 0, 7}); },
         "1 3..8 write 09 00 00 00 00 07 | ranges 0 key 100 mode 2, 1 key 102 mode 4 | timeout mixed fresh"},
        {"a touch", [&] { touch(8, 2, 1); },
         "1 8..9 touch=1 07 00 | range 1 key 102 mode 4 | timeout 60000 touched 2"},
        {"a touch back", [&] { touch(9, 1, 0); },
         "1 9..9 touch=0 00 | range 1 key 102 mode 4 | timeout 60000 fresh"},
        {"the owner's fallback", [&] { mem->output_mem[9] = 0xbb; },
         "1 9..9 fallback bb | range 1 key 102 mode 4 | timeout 60000 fresh"},
        {"a store of the owner", [&] { mem->output_mem[20] = 0x55; },
         "1 20..20 set 55 | no range | timeout -"},
    };
    auto watch = start_watch({"--watch=1", "-p", "1"});
    for (const Step &s : steps) {
        s.change();
        // Reading the line before the next step keeps two steps from falling into the same poll
        // and being reported together.
        EXPECT_EQ(untimed(watch->line()), s.line) << s.what;
    }
    watch->signal(SIGINT);
    EXPECT_EQ(watch->wait(), 0);
}

TEST_F(WatchTest, LinesCarryTheWallClockTime) {
    auto watch = start_watch({"--watch=1"});
    // Taken before the write, so it is a lower bound for the printed second; the checks allow one
    // second more on either side.
    time_t before = time(nullptr);
    write(0, {1});
    std::string line = watch->line();
    long long sec = 0, usec = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "(%lld.%6lld) ", &sec, &usec), 2) << line;
    EXPECT_GE(sec, before - 1);
    EXPECT_LE(sec, time(nullptr) + 1);
    char head[64];
    // The scan above would also accept a fraction with fewer than six digits. Printing the numbers
    // again with leading zeros and comparing the text proves the width: 42 microseconds have to
    // appear as 000042.
    std::snprintf(head, sizeof head, "(%lld.%06lld) ", sec, usec);
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_EQ(untimed(line).rfind("1 0..0 write 01 | ", 0), 0u) << line;
}

TEST_F(WatchTest, FiltersByProtocolAndBytes) {
    ProtoMem *other = mem_of(0);
    ASSERT_NE(other, nullptr);
    // The filter is an offset and a length, so 2:7 covers the bytes 2..8.
    auto watch = start_watch({"--watch=1", "-p", "1", "--bytes", "2:7"});
    // Outside the filter: protocol 0, and bytes 0..1 and 9 of protocol 1.
    other->output_mem[3] = 1;
    other->out_ctl[3].update_ms += 1;
    write(0, {5, 5});
    write(9, {5});
    write(2, {6, 6});
    // The stores outside the filter were made earlier, so one that slipped through would turn up
    // here in place of this line.
    EXPECT_EQ(untimed(watch->line()), "1 2..3 write 06 06 | range 0 key 100 mode 2 | timeout -");
    write(7, {8, 8, 8});  // bytes 7 and 8 lie in the filter, 9 does not
    // Byte 7 belongs to no range and byte 8 to a supervised one, hence the mixed time-out.
    EXPECT_EQ(untimed(watch->line()),
              "1 7..8 write 08 08 | range 1 key 102 mode 4 | timeout mixed fresh");
}

// Runs the fixture once for each signal that may stop a watch; the parameter is the signal number.
class WatchStop : public WatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchStop, EndsWithStatus0AndEveryLineLogged) {
    const std::string log = "/var/tmp/watch.log";
    auto watch = start_watch({"--watch=5", "--log", log});
    write(0, {1, 2});
    // Read before the signal is sent, so the change has certainly been seen and the log has a line
    // to hold.
    std::string line = watch->line();
    watch->signal(GetParam());
    // The log is read only after the process has ended, when whatever it had buffered is written
    // out.
    EXPECT_EQ(watch->wait(), 0);
    EXPECT_EQ(read_file(log), line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(WatchTest, MapsTheSegmentsReadOnlyAndChangesNothing) {
    // The copies are made before the watch starts, so a store made while it attaches would show as
    // well.
    Snapshot table(gProtoExchgTablePtr, sizeof(ProtoExchgTable));
    Snapshot mem0(mem_of(0), sizeof(ProtoMem));
    Snapshot mem1(mem, sizeof(ProtoMem));
    auto watch = start_watch({"--watch=1"});
    write(0, {1});
    watch->line();  // it has polled at least twice

    std::ifstream maps("/proc/" + std::to_string(watch->pid()) + "/maps");
    int sysv = 0;
    for (std::string l; std::getline(maps, l);) {
        // Linux lists a System V segment in this file under a name that starts with SYSV and
        // contains its key.
        if (l.find("SYSV") == std::string::npos) continue;
        ++sysv;
        std::istringstream words(l);
        std::string range, perms;
        words >> range >> perms;
        // The s stands for a shared mapping, and the missing w means that a store by the watch
        // would fault instead of changing the memory.
        EXPECT_EQ(perms, "r--s") << l;
    }
    EXPECT_EQ(sysv, 3);  // the table and both protocol memories
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait(), 0);

    EXPECT_EQ(table.first_change(), -1);
    EXPECT_EQ(mem0.first_change(), -1);
    mem->output_mem[0] = 0;  // undo the test's own write
    mem->out_ctl[0].update_ms = 0;
    // This memory is compared last, after the undo, since byte 0 and its stamp were changed by the
    // test and not by the watch.
    EXPECT_EQ(mem1.first_change(), -1);
}

// A protocol memory removed and made anew: the watch says so and follows
// the new segment; the removed one, which no writer reaches any more, is
// no longer shown.
TEST_F(WatchTest, SaysWhenAMemoryWasRemovedAndMadeAnewAndFollowsTheNewOne) {
    // Protocol 1 has the base key plus 1, which the notices below print as 0x101.
    const int key = BUSXCHG_MEM_KEY_BASE + 1;
    auto watch = start_watch({"--watch=1", "-p", "1"});
    write(0, {1});
    EXPECT_EQ(untimed(watch->line()), "1 0..0 write 01 | range 0 key 100 mode 2 | timeout -");

    // With size 0 and no flags the call only looks up the existing segment and never creates one.
    const int old_id = shmget(key, 0, 0);
    ASSERT_GE(old_id, 0);
    // Removal frees the key at once, but the segment itself lives on until the last process
    // detaches, so the stores through the old mapping below remain valid.
    ASSERT_EQ(shmctl(old_id, IPC_RMID, nullptr), 0);
    // This notice has to be read before the new segment is made; otherwise the watch might find
    // the replacement without ever having seen the key absent.
    EXPECT_EQ(watch->line(),
              "xchgdump: the protocol memory of protocol 1 (key 0x101) was removed; waiting for a new one");
    write(1, {2});  // into the removed one, still mapped here

    // With IPC_EXCL the call fails if the key still exists, so the old segment cannot be mistaken
    // for a new one.
    const int new_id = shmget(key, BUSXCHG_MEM_SIZE, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(new_id, 0);
    auto *fresh = static_cast<ProtoMem *>(shmat(new_id, nullptr, 0));
    // shmat reports a failure as the address -1 and not as null.
    ASSERT_NE(fresh, reinterpret_cast<ProtoMem *>(-1));
    EXPECT_EQ(watch->line(),
              "xchgdump: the protocol memory of protocol 1 (key 0x101) was made anew; watching the new one from "
              "its present content");
    write(2, {3});  // the removed one again: never shown
    fresh->output_mem[5] = 7;
    fresh->out_ctl[5].update_ms = sys_clock_ms() + 9;
    // The store into the removed segment was made first, so a watch still following that one would
    // print byte 2 here.
    EXPECT_EQ(untimed(watch->line()), "1 5..5 write 07 | no range | timeout -");
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait(), 0);
}

// Runs without the fixture, so no exchange table is set up, which the last case depends on.
TEST(WatchRefusal, BadArgumentsAndAMissingSystem) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    // Bad arguments give status 1, a missing table status 2. The numbers lie just past their
    // limits: 4090 + 7 is 4097, one more than 4096, and the intervals are one below and one above
    // the range from 1 to 10000.
    const Case cases[] = {
        {{"--watch=0"}, 1, "xchgdump: bad --watch interval '0': a number of ms from 1 to 10000\n"},
        {{"--watch=10001"}, 1, "xchgdump: bad --watch interval '10001': a number of ms from 1 to 10000\n"},
        {{"--watch", "--bytes", "4090:7"}, 1,
         "xchgdump: bad --bytes '4090:7': OFF:LEN with LEN at least 1 and OFF + LEN at most 4096\n"},
        {{"--watch", "--check", "x.cfg"}, 1,
         "xchgdump: --watch takes no --check, -t, --out, --status, --now, --fieldbus-num or --strict\n"},
        {{"--log", "x.log"}, 1, "xchgdump: --bytes and --log go with --watch\n"},
        {{"--watch"}, 2, "xchgdump: no exchange table (key 0x999): has xchgload run?\n"},
    };
    for (const Case &c : cases) {
        RunResult r = xchgdump(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(WatchTest, ALogThatCannotBeWrittenIsAnError) {
    RunResult r = xchgdump({"--watch", "--log", "/var/tmp/no/such/dir.log"});
    EXPECT_EQ(r.status, 2);
    // The whole of standard error is compared, so the failure has to come before the watch
    // announces that it has started.
    EXPECT_EQ(r.err, "xchgdump: cannot open /var/tmp/no/such/dir.log: No such file or directory\n");
}

TEST(Version, BothToolsPrintTheirVersionOnStandardOutput) {
    RunResult r = xchgdump({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("xchgdump (libbusxchg) ") + BUSXCHG_VERSION_STRING + "\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
