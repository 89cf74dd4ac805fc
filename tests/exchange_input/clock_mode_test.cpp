// Choosing the clock mode: busxchg_set_clock_mode and BUSXCHG_CLOCK, read
// when the process attaches.  The mode shows in the clock readings of a
// 4-byte write: 8 per byte, 1 per call.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "input_fixture.h"

using namespace bxtest;

namespace {

// Sets the clock mode by setter or by environment variable, then finds out which mode is in force
// from the number of clock readings one 4-byte write takes: two for each byte, so 4 x 2 = 8, or a
// single one. The mode belongs to the whole process, so the fixture puts it back around each test.
// The variable counts only at an attach, so the tests set it first and attach again afterwards.
constexpr uint32_t kPerByteReads = 8;

class ClockMode : public ::testing::Test {
protected:
    // The variable is cleared before system_up, because that call attaches too and would take over
    // a value left in the environment. The entry carries bytes 0..3 of protocol 0 to protocol 1,
    // and the process ends up as protocol 0, so the write in write_reads matches it.
    void SetUp() override {
        unsetenv("BUSXCHG_CLOCK");
        busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE);
        system_up(2);
        load_table({entry(1, 0, 0, 1, 0, 4)});
        ASSERT_EQ(protoMemInit(0), 0);
    }
    void TearDown() override {
        unsetenv("BUSXCHG_CLOCK");
        busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE);
    }

    // Clock readings of one 4-byte write.
    static uint32_t write_reads() {
        const uint8_t data[4] = {1, 2, 3, 4};
        // Reset right before the write, so that readings taken while attaching are not counted.
        clock_reset_reads();
        EXPECT_EQ(inputMemWrite(0, 4, data), 0);
        return clock_reads();
    }
};

// What this process writes on standard error (fd 2) during fn.
std::string capture_stderr(const std::function<void()> &fn) {
    // Text still buffered must go to the old target before fd 2 is redirected, or it would show up
    // in the capture.
    std::fflush(stderr);
    char path[] = "/var/tmp/stderr.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Flushed while fd 2 still points at the file; after the restore the text of fn would be lost
    // to the capture.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[256];
    // fd and the redirected fd 2 share one file position, which stands at the end after fn has
    // written; without the rewind the loop would read nothing.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

TEST_F(ClockMode, TheDefaultReadsPerByte) { EXPECT_EQ(write_reads(), kPerByteReads); }

TEST_F(ClockMode, SetterSwitchesBothWaysAndRefusesOtherValues) {
    ASSERT_EQ(busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_CALL), 0);
    EXPECT_EQ(write_reads(), 1u);
    for (int bad : {-1, 2, 3, INT_MIN, INT_MAX}) {
        // Cleared in each round, so an EINVAL left by the round before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(busxchg_set_clock_mode(bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
        // Per-call is in force here, so a refusal that fell back to the default would show as 8
        // readings.
        EXPECT_EQ(write_reads(), 1u) << "a refused mode " << bad << " changes nothing";
    }
    ASSERT_EQ(busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE), 0);
    EXPECT_EQ(write_reads(), kPerByteReads);
}

// The mode set before attaching tells keeping from falling back: with per-call set before, an
// empty value still gives 1 reading, while an unknown value gives 8.
struct EnvCase {
    const char *name;
    const char *value;     // null: not set
    int before;            // mode set before attaching
    uint32_t reads;        // readings of a write after attaching
    bool message;
};

void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.name; }

const EnvCase kEnvCases[] = {
    {"PerCall", "per-call", BUSXCHG_CLOCK_PER_BYTE, 1, false},
    {"PerByteOverAnEarlierCall", "per-byte", BUSXCHG_CLOCK_PER_CALL, kPerByteReads, false},
    {"UnsetKeepsTheModeSet", nullptr, BUSXCHG_CLOCK_PER_CALL, 1, false},
    {"EmptyKeepsTheModeSet", "", BUSXCHG_CLOCK_PER_CALL, 1, false},
    {"UnknownGivesTheDefault", "per-frame", BUSXCHG_CLOCK_PER_CALL, kPerByteReads, true},
    {"CaseMatters", "PER-CALL", BUSXCHG_CLOCK_PER_BYTE, kPerByteReads, true},
    {"NoTrailingText", "per-call ", BUSXCHG_CLOCK_PER_BYTE, kPerByteReads, true},
};

class ClockEnv : public ClockMode, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(ClockEnv, IsAppliedWhenTheProcessAttaches) {
    const EnvCase &c = GetParam();
    ASSERT_EQ(busxchg_set_clock_mode(c.before), 0);
    if (c.value != nullptr) setenv("BUSXCHG_CLOCK", c.value, 1);
    std::string err, out;
    // SetUp has attached already without the variable; this second attach is the one that reads
    // it. An ASSERT inside the lambda leaves only the lambda, so the checks below still run.
    err = capture_stderr([&] { out = capture_stdout([&] { ASSERT_EQ(protoMemInit(0), 0); }); });
    EXPECT_EQ(out, "");
    if (c.message)
        EXPECT_EQ(err, std::string("busxchg: BUSXCHG_CLOCK=") + c.value +
                           " is neither per-call nor per-byte; per-byte is used\n");
    else
        EXPECT_EQ(err, "");
    EXPECT_EQ(write_reads(), c.reads);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClockEnv, ::testing::ValuesIn(kEnvCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClockMode, TheLoaderSideAttachReadsItTooAndACallAfterAttachingStands) {
    setenv("BUSXCHG_CLOCK", "per-call", 1);
    system_up(2);  // protoDataExchgInit
    load_table({entry(1, 0, 0, 1, 0, 4)});
    EXPECT_EQ(write_reads(), 1u);
    // The variable still says per-call, yet the setter wins, since no attach follows it.
    ASSERT_EQ(busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE), 0);
    EXPECT_EQ(write_reads(), kPerByteReads);
}

TEST_F(ClockMode, AnUnknownValueGetsOneMessagePerAttach) {
    setenv("BUSXCHG_CLOCK", "sometimes", 1);
    std::string err = capture_stderr([] { ASSERT_EQ(protoMemInit(0), 0); });
    EXPECT_EQ(err, "busxchg: BUSXCHG_CLOCK=sometimes is neither per-call nor per-byte; per-byte is used\n");
}

// Index 6 is refused before the variable has any effect: the write still goes through the
// attachment made in SetUp and takes 8 readings, not 1.
TEST_F(ClockMode, ARefusedIndexReadsNothing) {
    setenv("BUSXCHG_CLOCK", "per-call", 1);
    EXPECT_EQ(protoMemInit(6), -1);
    EXPECT_EQ(write_reads(), kPerByteReads);
}

}  // namespace
