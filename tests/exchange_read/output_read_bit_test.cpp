// Bit reads of the own output memory: bit order, buffer sizes, refusals.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock_modes.h"
#include "harness.h"

using namespace bxtest;

namespace {

constexpr int kOwn = 0;
// Differs from both fill values used with it, 0x00 and 0xFF, so a write of cleared or all-ones
// bytes past the buffer shows up.
constexpr uint8_t kGuard = 0x6B;

class OutputReadBit : public ::testing::Test {
protected:
    // The protocol must be attached before mem_of can give the test direct access to its memory.
    // The clock is reset last, so that clock_reads() counts only what the test body causes, with
    // the time standing at 1000 ms.
    void SetUp() override {
        system_up(1);
        ASSERT_EQ(protoMemInit(kOwn), 0);
        mem = mem_of(kOwn);
        ASSERT_NE(mem, nullptr);
        clock_set(1000);
        clock_reset_reads();
    }

    // Memory bit b, least significant first.
    bool mem_bit(int b) const { return (mem->output_mem[b / 8] >> (b % 8)) & 1; }

    ProtoMem *mem = nullptr;
};

// Supervised bit reads, in the clock mode of the parameter.
class SupervisedBits : public OutputReadBit, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        // The mode is set before the base SetUp, which this override hides and therefore has to
        // call itself.
        ASSERT_EQ(busxchg_set_clock_mode(GetParam()), 0);
        OutputReadBit::SetUp();
    }
    // The mode outlives the test object, so it is put back to per-byte for whichever test runs
    // next in this process.
    void TearDown() override { busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE); }
    uint32_t reads(uint32_t per_byte) const { return call_reads(GetParam(), per_byte); }
};

INSTANTIATE_TEST_SUITE_P(Clock, SupervisedBits, ::testing::ValuesIn(kClockModes), clock_mode_param_name);

// The caller's buffer of (bit_count - 1) / 8 + 1 bytes, followed by guards.
std::vector<uint8_t> caller_buffer(int bit_count, uint8_t fill = 0xFF) {
    // Integer division truncates toward zero, so 0 bits give -1 / 8 + 1 = 1 byte; 8 bits also give
    // 1 and 9 bits give 2. The default fill of 0xFF exposes bits that the read should have cleared
    // but left alone.
    std::vector<uint8_t> buf(static_cast<size_t>((bit_count - 1) / 8 + 1), fill);
    buf.insert(buf.end(), 8, kGuard);
    return buf;
}

void expect_guards(const std::vector<uint8_t> &buf, const char *what) {
    for (size_t i = buf.size() - 8; i < buf.size(); ++i) EXPECT_EQ(buf[i], kGuard) << what << " byte " << i;
}

TEST_F(OutputReadBit, MemoryBitFourBecomesTheTopBitOfTheCallersByte) {
    mem->output_mem[10] = 0x5A;  // bits 4..7: 1 0 1 0
    mem->output_mem[11] = 0xC3;  // bits 0..3: 1 1 0 0
    std::vector<uint8_t> buf = caller_buffer(8);
    EXPECT_EQ(outputMemReadBit(10 * 8 + 4, 8, buf.data(), nullptr), 0);
    EXPECT_EQ(buf[0], 0xAC);  // 1010 1100: memory bits 84..91, most significant first
    expect_guards(buf, "offset 4, 8 bits");
}

TEST_F(OutputReadBit, EveryOffsetAndCountMatchesTheBitNumbering) {
    // The multiplier is odd, so the 64 values are all different and a read from the wrong byte
    // does not go unnoticed.
    for (int n = 0; n < 64; ++n) mem->output_mem[n] = static_cast<uint8_t>(n * 0x9D + 0x37);
    // 24 offsets take each of the eight bit positions through three different bytes. The furthest
    // read ends at bit 22 + 40 = 62, still inside byte 7 of the filled area.
    for (int bit_offset = 0; bit_offset < 24; ++bit_offset) {
        for (int bit_count = 0; bit_count <= 40; ++bit_count) {
            std::vector<uint8_t> buf = caller_buffer(bit_count);
            ASSERT_EQ(outputMemReadBit(bit_offset, bit_count, buf.data(), nullptr), 0);
            // Starting from zeros also demands that unused low bits of the last byte come back
            // cleared, as does the single byte of a zero count.
            std::vector<uint8_t> want(static_cast<size_t>((bit_count - 1) / 8 + 1), 0);
            // Caller bits count from the top: i = 9 lands in byte 1 under the mask 0x80 >> 1 =
            // 0x40.
            for (int i = 0; i < bit_count; ++i)
                if (mem_bit(bit_offset + i)) want[i / 8] = static_cast<uint8_t>(want[i / 8] | (0x80 >> (i % 8)));
            for (size_t k = 0; k < want.size(); ++k)
                ASSERT_EQ(buf[k], want[k]) << "bit_offset " << bit_offset << " bit_count " << bit_count << " byte " << k;
            for (size_t k = want.size(); k < buf.size(); ++k) ASSERT_EQ(buf[k], kGuard);
        }
    }
}

TEST_P(SupervisedBits, ReadsTheBytesTheBitsTouchUnderSupervision) {
    // Offset 4, 8 bits touches bytes 10 and 11; byte 12 must not be read.
    for (int n = 10; n <= 12; ++n) {
        mem->output_mem[n] = 0x00;
        // At clock 1000 the stamps 510 to 512 are about 490 ms old against a time-out of 10, so
        // each byte that is read expires.
        mem->out_ctl[n].timeout_ms = 10;
        mem->out_ctl[n].update_ms = 500 + n;
        mem->out_ctl[n].fallback = 0xFF;
    }
    mem->supervision_active = 1;
    std::vector<uint8_t> buf = caller_buffer(8, 0);
    int32_t age = 0;
    EXPECT_EQ(outputMemReadBit(10 * 8 + 4, 8, buf.data(), &age), 1);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(mem->output_mem[10], 0xFF);  // replaced whole, also the bits not asked for
    EXPECT_EQ(mem->output_mem[11], 0xFF);
    EXPECT_EQ(mem->output_mem[12], 0x00);
    // The age is the oldest stamp among the bytes read, here byte 10 with 510 against 511 for byte
    // 11.
    EXPECT_EQ(age, 510);
    EXPECT_EQ(clock_reads(), reads(2));
}

TEST_P(SupervisedBits, ZeroBitsReadOneByteAndReturnOneClearedByte) {
    // Bit offset 3 * 8 + 5 lies in byte 3. Its stamp is 300 ms old with a time-out of 10, so the
    // read replaces it in memory and returns 1, although no bit of it reaches the caller.
    mem->output_mem[3] = 0xAB;
    mem->out_ctl[3].timeout_ms = 10;
    mem->out_ctl[3].update_ms = 700;
    mem->out_ctl[3].fallback = 0xCD;
    mem->supervision_active = 1;
    std::vector<uint8_t> buf = caller_buffer(0);
    int32_t age = 0;
    EXPECT_EQ(outputMemReadBit(3 * 8 + 5, 0, buf.data(), &age), 1);
    EXPECT_EQ(buf[0], 0x00);
    expect_guards(buf, "0 bits");
    EXPECT_EQ(mem->output_mem[3], 0xCD);
    EXPECT_EQ(age, 700);
    EXPECT_EQ(clock_reads(), 1u);
}

struct BitRangeCase {
    const char *name;
    const char *what;
    int bit_offset;
    int bit_count;
    int result;
    bool cleared;  // the caller's buffer comes back as zeros
};

void PrintTo(const BitRangeCase &c, std::ostream *os) { *os << c.name; }

// The memory holds 4096 * 8 = 32768 bits. LastByte ends exactly at bit 32767, while
// OneBitPastTheEnd covers 32761 to 32768 and is refused. The INT32_MAX and INT32_MIN rows would
// overflow plain int arithmetic on offset plus count or count minus 1, so the range check has to
// hold without it.
const BitRangeCase kBitRangeCases[] = {
    {"LastByte", "last byte of the output memory", 4095 * 8, 8, 0, false},
    {"LastBit", "last bit", 4095 * 8 + 7, 1, 0, false},
    {"OneBitPastTheEnd", "one bit past the end", 4095 * 8 + 1, 8, -1, true},
    {"ZeroBitsAtTheEnd", "zero bits at the end reads one byte too many", 4096 * 8, 0, -1, true},
    {"CountPastTheEnd", "count running past the end", 0, 4096 * 8 + 1, -1, true},
    {"HugeOffset", "huge offset", INT32_MAX, 1, -1, true},
    {"NegativeOffset", "negative offset", -8, 8, -1, true},
    {"NegativeCount", "negative count clears the caller's one byte", 0, -1, -1, true},
    {"MostNegativeCount", "most negative count", 8, INT32_MIN, -1, true},
};

class BitRange : public OutputReadBit, public ::testing::WithParamInterface<BitRangeCase> {};

TEST_P(BitRange, RefusesBitsBeyondTheOutputMemoryWithAClearedBuffer) {
    const BitRangeCase &c = GetParam();
    // All-ones memory makes any byte copied by a refused read stand out from the zeros expected in
    // the buffer.
    std::memset(mem->output_mem, 0xFF, BUSXCHG_OUT_MEM_SIZE);
    // A buffer that is large enough whatever a wrong computation would write.
    std::vector<uint8_t> buf(BUSXCHG_OUT_MEM_SIZE + 16, 0x77);
    int32_t age = 0x1234;
    EXPECT_EQ(outputMemReadBit(c.bit_offset, c.bit_count, buf.data(), &age), c.result) << c.what;
    // Size of the caller's buffer: one byte at least, the only one known
    // for a negative count.
    size_t caller_bytes = c.bit_count < 0 ? 1 : static_cast<size_t>((c.bit_count - 1) / 8 + 1);
    // For fewer than 8 bits the shift builds the expected mask: a count of 1 gives 0xFF00 >> 1 =
    // 0x7F80, cut to 0x80, which is the top bit alone.
    if (c.result == 0) {
        // Accepted reads of all-ones memory: the requested bits come back set.
        EXPECT_EQ(buf[0], c.bit_count >= 8 ? 0xFF : static_cast<uint8_t>(0xFF00 >> c.bit_count)) << c.what;
    } else {
        for (size_t k = 0; k < caller_bytes; ++k)
            ASSERT_EQ(buf[k], c.cleared ? 0x00 : 0x77) << c.what << " byte " << k;
    }
    for (size_t k = caller_bytes; k < buf.size(); ++k) ASSERT_EQ(buf[k], 0x77) << c.what << " byte " << k;
    EXPECT_EQ(age, 0x1234) << c.what;  // supervision is off: no age either way
    EXPECT_EQ(clock_reads(), 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, BitRange, ::testing::ValuesIn(kBitRangeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// No fixture is used, so nothing in this test attaches the table. 12 bits take two caller bytes,
// and both must be cleared even though the read fails.
TEST(OutputReadBitAttach, WithoutTheTableItPrintsAndClearsTheBuffer) {
    std::vector<uint8_t> buf = caller_buffer(12);
    int rc = 0;
    std::string out = capture_stdout([&] { rc = outputMemReadBit(3, 12, buf.data(), nullptr); });
    EXPECT_EQ(rc, -1);
    // The expected text names outputMemRead() although the bit read was called, and the exact
    // match also requires that it is printed only once.
    EXPECT_EQ(out, "outputMemRead() ERROR: Internal memory not initialized! pid=" + std::to_string(getpid()) + "\n");
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x00);
    expect_guards(buf, "not attached");
}

}  // namespace
