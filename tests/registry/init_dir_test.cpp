// Initialising a new output range from the caller's buffer or into it, and
// where the fallback values then come from.
#include <array>

#include "registry_fixture.h"

using namespace bxtest;

namespace {

using Bytes = std::array<uint8_t, 4>;
// Every byte of the two patterns differs, so a result shows both which side it came from and
// whether it was shifted.
constexpr Bytes kMem = {0xA1, 0xA2, 0xA3, 0xA4};  // output bytes 20..23 before
constexpr Bytes kBuf = {0xB1, 0xB2, 0xB3, 0xB4};  // caller's buffer before
constexpr Bytes kZero = {0, 0, 0, 0};
constexpr uint8_t kGuard = 0xEE;

struct InitCase {
    const char *name;
    uint16_t init_dir;
    bool with_buf;
    int timeout_ms;
    Bytes out_after;   // output bytes 20..23 after
    Bytes buf_after;   // buffer after (with_buf only)
};

// Only 1 (buffer to output) and 2 (output to buffer) copy; other values leave both sides alone.
// 257 is 0x101, whose low byte is 1, so it catches a value cut to eight bits.
const InitCase kCases[] = {
    {"dir1_buffer", 1, true, 0, kBuf, kBuf},
    {"dir1_buffer_timeout", 1, true, 100, kBuf, kBuf},
    {"dir1_no_buffer_clears", 1, false, 0, kZero, {}},
    {"dir2_buffer", 2, true, 0, kMem, kMem},
    {"dir2_buffer_timeout", 2, true, 100, kMem, kMem},
    {"dir2_no_buffer_copies_nothing", 2, false, 0, kMem, {}},
    {"dir0_timeout", 0, true, 100, kMem, kBuf},
    {"dir3_timeout", 3, true, 100, kMem, kBuf},
    {"dir257_is_not_1", 257, true, 100, kMem, kBuf},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in InitCase's namespace;
// otherwise failures show the parameter as raw bytes.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class InitDir : public RegistryTest, public testing::WithParamInterface<InitCase> {};

}  // namespace

TEST_P(InitDir, CopiesExactlyTheRangeAndTakesFallbacksFromTheBuffer) {
    const InitCase &c = GetParam();
    for (int i = 0; i < 4; ++i) mem->output_mem[20 + i] = kMem[i];
    mem->output_mem[19] = kGuard;
    mem->output_mem[24] = kGuard;
    // The call gets buf + 1, so a guard byte stands on either side of the four it may touch.
    uint8_t buf[6] = {kGuard, kBuf[0], kBuf[1], kBuf[2], kBuf[3], kGuard};

    ASSERT_EQ(register_mem_out(1, 20, 4, 1, c.with_buf ? buf + 1 : nullptr, c.init_dir, c.timeout_ms, 0), 0);

    for (int i = 0; i < 4; ++i) EXPECT_EQ(mem->output_mem[20 + i], c.out_after[i]) << "output byte " << 20 + i;
    EXPECT_EQ(mem->output_mem[19], kGuard);
    EXPECT_EQ(mem->output_mem[24], kGuard);
    if (c.with_buf) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[1 + i], c.buf_after[i]) << "buffer byte " << i;
        EXPECT_EQ(buf[0], kGuard);
        EXPECT_EQ(buf[5], kGuard);
    }
    for (int i = 0; i < 4; ++i) {
        const OutByteCtl &ctl = mem->out_ctl[20 + i];
        EXPECT_EQ(ctl.timeout_ms, c.timeout_ms);
        // Fallbacks are taken after the copy: dir2_buffer_timeout expects kMem, which the copy has
        // just put in the buffer, while dir0_timeout expects the untouched kBuf. With no time-out
        // the fallback stays 0 even if a buffer was given.
        EXPECT_EQ(ctl.fallback, c.timeout_ms != 0 ? c.buf_after[i] : 0) << "fallback " << i;
    }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Registry, InitDir, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });
