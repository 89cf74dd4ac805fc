// Supervised reads of the own output memory: plain copy, expiry with
// fallback substitution, the age reference, refusals.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "clock_modes.h"
#include "harness.h"

using namespace bxtest;

namespace {

constexpr int kOwn = 1;
constexpr int32_t kSentinelAge = 0x5eed;

// The own protocol memory of a system of two, with supervision set up by
// writing the control records directly, as a registration would leave them;
// the reader (this process) in the given clock mode.
class OutputRead : public ::testing::Test {
protected:
    explicit OutputRead(int clock_mode) : clock_mode_(clock_mode) {}

    void SetUp() override {
        ASSERT_EQ(busxchg_set_clock_mode(clock_mode_), 0);
        system_up(2);
        ASSERT_EQ(protoMemInit(kOwn), 0);
        mem = mem_of(kOwn);
        ASSERT_NE(mem, nullptr);
        clock_set(1000);
        clock_reset_reads();
    }

    void supervise(int n, int32_t timeout_ms, int32_t update_ms, uint8_t fallback) {
        mem->out_ctl[n].timeout_ms = timeout_ms;
        mem->out_ctl[n].update_ms = update_ms;
        mem->out_ctl[n].fallback = fallback;
        mem->supervision_active = 1;
    }

    void TearDown() override { busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE); }

    // Clock readings expected of one read that takes per_byte readings in
    // the per-byte mode.
    uint32_t reads(uint32_t per_byte) const { return call_reads(clock_mode_, per_byte); }

    ProtoMem *mem = nullptr;
    const int clock_mode_;
};

// Parameter: the clock mode.
class Supervised : public OutputRead, public ::testing::WithParamInterface<int> {
protected:
    Supervised() : OutputRead(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Clock, Supervised, ::testing::ValuesIn(kClockModes), clock_mode_param_name);

// Names of a case run in each clock mode.
template <class Case>
std::string mode_and_case(const ::testing::TestParamInfo<std::tuple<int, Case>> &info) {
    return clock_mode_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

TEST_P(Supervised, WithoutSupervisionIsAPlainCopyWithoutClockAndAge) {
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) mem->output_mem[n] = static_cast<uint8_t>(n * 7);
    // Control records that would expire if supervision were on.
    mem->out_ctl[20].timeout_ms = 5;
    mem->out_ctl[20].update_ms = 0;
    mem->out_ctl[20].fallback = 0xEE;
    clock_set(100000);

    uint8_t data[BUSXCHG_OUT_MEM_SIZE];
    int32_t age = kSentinelAge;
    EXPECT_EQ(outputMemRead(0, BUSXCHG_OUT_MEM_SIZE, data, &age), 0);
    EXPECT_EQ(std::memcmp(data, mem->output_mem, sizeof data), 0);
    EXPECT_EQ(mem->output_mem[20], static_cast<uint8_t>(20 * 7));
    EXPECT_EQ(age, kSentinelAge);
    EXPECT_EQ(clock_reads(), 0u);
}

struct ExpiryCase {
    const char *name;
    const char *what;
    int32_t update_ms;
    int32_t timeout_ms;
    int32_t now;
    bool expired;
};

void PrintTo(const ExpiryCase &c, std::ostream *os) { *os << c.name; }

constexpr int32_t kBeforeWrap = INT32_MAX - 15;  // 16 ms before the clock turns negative

const ExpiryCase kExpiryCases[] = {
    {"Fresh", "well within the time-out", 1000, 20, 1010, false},
    {"AtDeadline", "exactly at the deadline", 1000, 20, 1020, false},
    {"PastDeadline", "one past the deadline", 1000, 20, 1021, true},
    {"LongPast", "long past the deadline", 1000, 20, 900000, true},
    {"WrapTimeout20", "stamp before the wrap read 32 ms later, time-out 20", kBeforeWrap, 20, INT32_MIN + 16,
     true},
    {"WrapTimeout40", "stamp before the wrap read 32 ms later, time-out 40", kBeforeWrap, 40, INT32_MIN + 16,
     false},
    {"DeadlinePastWrap", "deadline past the wrap, read before it", kBeforeWrap, 20, kBeforeWrap + 5, false},
    {"AfterWrapAtDeadline", "stamp after the wrap, exactly at the deadline", INT32_MIN + 2, 30, INT32_MIN + 32,
     false},
    {"MostNegativePast", "stamp at the most negative value, past the deadline", INT32_MIN, 10, INT32_MIN + 11,
     true},
};

class Expiry : public OutputRead, public ::testing::WithParamInterface<std::tuple<int, ExpiryCase>> {
protected:
    Expiry() : OutputRead(std::get<0>(GetParam())) {}
};

TEST_P(Expiry, ReplacesTheByteInMemoryOnlyPastItsDeadline) {
    const ExpiryCase &c = std::get<1>(GetParam());
    mem->output_mem[40] = 0x11;
    supervise(40, c.timeout_ms, c.update_ms, 0xF0);
    clock_set(c.now);

    uint8_t data = 0;
    int32_t age = kSentinelAge;
    EXPECT_EQ(outputMemRead(40, 1, &data, &age), c.expired ? 1 : 0) << c.what;
    const uint8_t want = c.expired ? 0xF0 : 0x11;
    EXPECT_EQ(data, want) << c.what;
    EXPECT_EQ(mem->output_mem[40], want) << c.what;
    EXPECT_EQ(mem->out_ctl[40].update_ms, c.update_ms) << c.what;
    EXPECT_EQ(age, c.update_ms) << c.what;
    EXPECT_EQ(clock_reads(), 1u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Expiry, ::testing::Combine(::testing::ValuesIn(kClockModes), ::testing::ValuesIn(kExpiryCases)),
                         mode_and_case<ExpiryCase>);

TEST_P(Supervised, ReplacedByteIsReplacedAgainUntilRefreshed) {
    mem->output_mem[7] = 0x22;
    supervise(7, 50, 1000, 0x99);
    clock_set(2000);
    uint8_t data = 0;
    EXPECT_EQ(outputMemRead(7, 1, &data, nullptr), 1);
    EXPECT_EQ(outputMemRead(7, 1, &data, nullptr), 1);
    EXPECT_EQ(data, 0x99);

    // A writer stores a new value and refreshes the time stamp.
    mem->output_mem[7] = 0x23;
    mem->out_ctl[7].update_ms = 2000;
    EXPECT_EQ(outputMemRead(7, 1, &data, nullptr), 0);
    EXPECT_EQ(data, 0x23);
}

TEST_P(Supervised, MixedReadDeliversEveryByteAndAgesOnlySupervisedOnes) {
    const uint8_t stored[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    std::memcpy(mem->output_mem + 100, stored, sizeof stored);
    clock_set(5000);
    // 100: never supervised.  101: supervised, but touched, and very old.
    // 102..104: supervised, 103 the oldest and expired.  105: time-out 0.
    supervise(101, 10, 10, 0x01);
    mem->touch_state[101] = 1;
    supervise(102, 100, 4990, 0x02);
    supervise(103, 100, 4800, 0x03);
    supervise(104, 100, 4950, 0x04);

    uint8_t data[6] = {};
    int32_t age = kSentinelAge;
    EXPECT_EQ(outputMemRead(100, 6, data, &age), 1);
    const uint8_t want[6] = {0xA0, 0xA1, 0xA2, 0x03, 0xA4, 0xA5};
    EXPECT_EQ(std::memcmp(data, want, sizeof want), 0);
    EXPECT_EQ(std::memcmp(mem->output_mem + 100, want, sizeof want), 0);
    EXPECT_EQ(age, 4800);
    EXPECT_EQ(clock_reads(), reads(3));  // one per supervised byte (or call), none at the end
}

TEST_P(Supervised, AgeIsTheOldestStampBySignedDifferenceAcrossTheWrap) {
    // 300 is the most negative stamp, yet INT32_MAX - 5 is the oldest.
    supervise(300, 1000, INT32_MIN + 5, 0);
    supervise(301, 1000, INT32_MAX - 5, 0);
    supervise(302, 1000, INT32_MIN + 1, 0);
    clock_set(INT32_MIN + 10);
    uint8_t data[3];
    int32_t age = 0;
    EXPECT_EQ(outputMemRead(300, 3, data, &age), 0);
    EXPECT_EQ(age, INT32_MAX - 5);
}

TEST_P(Supervised, AgeIsAFreshReadingWhenNoSupervisedByteWasRead) {
    supervise(10, 20, 900, 0x55);
    mem->touch_state[11] = 7;
    supervise(11, 20, 100, 0x66);
    clock_set(123456);
    uint8_t data[4] = {};
    int32_t age = kSentinelAge;

    // Nothing read at all.
    EXPECT_EQ(outputMemRead(0, 0, data, &age), 0);
    EXPECT_EQ(age, 123456);
    EXPECT_EQ(clock_reads(), 1u);

    // A touched byte and unsupervised ones: exempt from expiry and age.
    clock_reset_reads();
    age = kSentinelAge;
    mem->output_mem[11] = 0x31;
    EXPECT_EQ(outputMemRead(11, 3, data, &age), 0);
    EXPECT_EQ(data[0], 0x31);
    EXPECT_EQ(mem->output_mem[11], 0x31);
    EXPECT_EQ(age, 123456);
    EXPECT_EQ(clock_reads(), 1u);

    // Without an age reference the same read takes no reading.
    clock_reset_reads();
    EXPECT_EQ(outputMemRead(11, 3, data, nullptr), 0);
    EXPECT_EQ(clock_reads(), 0u);
}

TEST_P(Supervised, TouchValueZeroPutsAByteBackUnderSupervision) {
    mem->output_mem[12] = 0x40;
    supervise(12, 20, 100, 0x41);
    mem->touch_state[12] = 1;
    clock_set(100000);
    uint8_t data = 0;
    EXPECT_EQ(outputMemRead(12, 1, &data, nullptr), 0);
    EXPECT_EQ(data, 0x40);
    mem->touch_state[12] = 0;
    EXPECT_EQ(outputMemRead(12, 1, &data, nullptr), 1);
    EXPECT_EQ(data, 0x41);
}

struct RangeCase {
    const char *name;
    int offset;
    int len;
    int result;  // every byte read has expired: 1 when any is read
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

const RangeCase kRangeCases[] = {
    {"NegativeOffset", -1, 1, -1},
    {"NegativeLength", 0, -1, -1},
    {"NegativeOffsetEndingInside", -4096, 4096, -1},
    {"OneBytePastTheEnd", 4095, 2, -1},
    {"StartAtTheEnd", 4096, 1, -1},
    {"OffsetPlusLengthOverflows", INT_MAX, 1, -1},
    {"LengthOverflows", 1, INT_MAX, -1},
    {"MostNegativeOffsetEmpty", INT_MIN, 0, -1},
    {"LastByte", 4095, 1, 1},
    {"EmptyAtTheEnd", 4096, 0, 0},
    {"WholeMemory", 0, 4096, 1},
};

class Range : public OutputRead, public ::testing::WithParamInterface<std::tuple<int, RangeCase>> {
protected:
    Range() : OutputRead(std::get<0>(GetParam())) {}
};

TEST_P(Range, OutsideTheOutputMemoryIsRefusedAndTouchesNothing) {
    const RangeCase &c = std::get<1>(GetParam());
    // Every byte supervised and expired, so a refused read that went ahead
    // would show in memory, in the clock and in the age.
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
        mem->output_mem[n] = 0x5A;
        supervise(n, 1, 0, 0xC3);
    }
    clock_set(50000);
    clock_reset_reads();
    static uint8_t data[2 * BUSXCHG_OUT_MEM_SIZE];
    std::memset(data, 0x77, sizeof data);
    int32_t age = kSentinelAge;

    EXPECT_EQ(outputMemRead(c.offset, c.len, data, &age), c.result);
    if (c.result < 0) {
        for (uint8_t b : data) ASSERT_EQ(b, 0x77);
        EXPECT_EQ(age, kSentinelAge);
        EXPECT_EQ(clock_reads(), 0u);
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) ASSERT_EQ(mem->output_mem[n], 0x5A);
    } else {
        for (int i = 0; i < c.len; ++i) ASSERT_EQ(data[i], 0xC3);
        EXPECT_EQ(data[c.len], 0x77);
        EXPECT_EQ(age, c.len == 0 ? 50000 : 0);
        EXPECT_EQ(clock_reads(), reads(static_cast<uint32_t>(c.len == 0 ? 1 : c.len)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Range, ::testing::Combine(::testing::ValuesIn(kClockModes), ::testing::ValuesIn(kRangeCases)),
                         mode_and_case<RangeCase>);

TEST(OutputReadAttach, WithoutTheTableItPrintsAndTouchesNothing) {
    uint8_t data[4] = {1, 2, 3, 4};
    int32_t age = kSentinelAge;
    int rc = 0;
    std::string out = capture_stdout([&] { rc = outputMemRead(0, 4, data, &age); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "outputMemRead() ERROR: Internal memory not initialized! pid=" + std::to_string(getpid()) + "\n");
    const uint8_t want[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(data, want, sizeof want), 0);
    EXPECT_EQ(age, kSentinelAge);
}

TEST(OutputReadAttach, ANullOwnSlotIsNeverReadThrough) {
    system_up(2);
    gMyProtocolIndex = 3;  // not below fieldbus_num: its slot stays null
    uint8_t data[4] = {1, 2, 3, 4};
    int32_t age = kSentinelAge;
    int rc = 0;
    std::string out = capture_stdout([&] { rc = outputMemRead(0, 4, data, &age); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(age, kSentinelAge);
}

}  // namespace
