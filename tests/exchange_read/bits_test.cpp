// The bit packing helpers shared by the bit reads and writes, against a
// bit-by-bit reference: caller bit i is bit 7 - i % 8 of byte i / 8, memory
// bit b is bit b % 8 of byte b / 8.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/bits.h"

namespace {

bool caller_bit(const std::vector<uint8_t> &buf, int i) { return (buf[i / 8] >> (7 - i % 8)) & 1; }
bool mem_bit(const std::vector<uint8_t> &buf, int b) { return (buf[b / 8] >> (b % 8)) & 1; }

// Bytes that memory bits s .. s + count - 1 touch, counted by hand.
TEST(BitPacking, TouchedBytesAreThoseHoldingTheBits) {
    struct Case {
        int s, count;
        uint32_t bytes;
    };
    const Case cases[] = {{0, 0, 0}, {7, 0, 0}, {0, 1, 1}, {7, 1, 1}, {7, 2, 2},  {0, 8, 1},
                          {1, 8, 2}, {1, 7, 1}, {0, 9, 2}, {6, 10, 2}, {7, 33, 5}, {1, 40, 6}};
    for (const Case &c : cases)
        EXPECT_EQ(busxchg::bits::mem_bytes(c.s, c.count), c.bytes) << "s " << c.s << " count " << c.count;
}

TEST(BitPacking, CallerToMemoryWritesOnlyTheRequestedBitsOfTheTouchedBytes) {
    for (int s = 0; s < 8; ++s) {
        for (int count = 0; count <= 40; ++count) {
            // Caller bytes with every bit set past count: they must be ignored.
            std::vector<uint8_t> caller(6);
            for (size_t k = 0; k < caller.size(); ++k) caller[k] = static_cast<uint8_t>(0xA7 * (k + 1) + count);
            for (int i = count; i < 48; ++i) caller[i / 8] = static_cast<uint8_t>(caller[i / 8] | (0x80 >> (i % 8)));
            const uint32_t touched = busxchg::bits::mem_bytes(s, count);
            std::vector<uint8_t> mem(touched + 2, 0);
            mem[touched] = 0x5C;  // guard past the touched bytes
            busxchg::bits::caller_to_mem(caller.data(), count, mem.data(), s);
            for (int b = 0; b < 8 * static_cast<int>(touched); ++b) {
                bool want = b >= s && b < s + count && caller_bit(caller, b - s);
                ASSERT_EQ(mem_bit(mem, b), want) << "s " << s << " count " << count << " memory bit " << b;
            }
            ASSERT_EQ(mem[touched], 0x5C) << "s " << s << " count " << count;
        }
    }
}

TEST(BitPacking, MemoryToCallerReadsNothingPastTheTouchedBytes) {
    for (int s = 0; s < 8; ++s) {
        for (int count = 1; count <= 40; ++count) {
            const uint32_t touched = busxchg::bits::mem_bytes(s, count);
            std::vector<uint8_t> mem(touched + 1);
            for (size_t k = 0; k < mem.size(); ++k) mem[k] = static_cast<uint8_t>(0x3D * (k + 3) + s);
            std::vector<uint8_t> with_ones = mem;
            with_ones[touched] = 0xFF;  // a byte past the touched ones must not matter
            std::vector<uint8_t> caller((count + 7) / 8 + 1, 0xEE), again = caller;
            busxchg::bits::mem_to_caller(mem.data(), s, count, caller.data());
            busxchg::bits::mem_to_caller(with_ones.data(), s, count, again.data());
            ASSERT_EQ(caller, again) << "s " << s << " count " << count;
            for (int i = 0; i < 8 * ((count + 7) / 8); ++i) {
                bool want = i < count && mem_bit(mem, s + i);
                ASSERT_EQ(caller_bit(caller, i), want) << "s " << s << " count " << count << " caller bit " << i;
            }
            ASSERT_EQ(caller.back(), 0xEE) << "s " << s << " count " << count;
        }
    }
}

}  // namespace
