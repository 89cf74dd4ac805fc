// Status memory operations and the byte-order helper.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

// The test process runs as protocol 1, the index SetUp passes to protoMemInit. Protocol 0 plays
// the other side: cases may read its memory but must not change it.
constexpr int kOwn = 1;
constexpr int kOther = 0;
constexpr int kStatus = BUSXCHG_STATUS_MEM_SIZE;

// Status bytes before each case.  Own byte 1 is 0xFD: bit 1 clear, the
// others set.
constexpr uint8_t own_pattern(int i) { return static_cast<uint8_t>(0xB5 + 0x48 * i); }
// The cast keeps the low byte, so byte 500 (0x1F4 ^ 0x3C = 0x1C8) holds 0xC8, the first byte the
// 12-byte read case must deliver.
constexpr uint8_t other_pattern(int i) { return static_cast<uint8_t>(i ^ 0x3C); }

// At namespace scope because the lambdas in the table may capture nothing if they are to convert
// to plain function pointers, yet op and expect_own need the same bytes.
uint8_t g_src[kStatus + 16];  // what the write cases copy in

// One row of the table: op makes the call under test and the other fields say what must follow
// from it. Each op is given buf, but only the read cases pass it on to the library.
struct StatusCase {
    const char *what;
    int (*op)(uint8_t *buf);
    int result;
    // Turns the own status memory as it was into what it must be after.
    void (*expect_own)(uint8_t *status);
    // Bytes the read must deliver into buf (from its start), or -1: none.
    int read_len;
    // Without effect when read_len is -1, because the loop that compares delivered bytes then runs
    // zero times.
    int read_from;  // protocol and offset the delivered bytes come from
    int read_offset;
};

// googletest finds this by argument-dependent lookup and prints the text when a case fails;
// without it the struct would be shown as a dump of raw bytes.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.what; }

void unchanged(uint8_t *) {}

// The limits follow from a 512-byte memory: 500 + 12 ends exactly at 512 and is accepted, 13 bytes
// are refused, and an empty range at 512 is still valid. Bit n lives in byte n / 8 under mask 1 <<
// (n % 8), so bit 9 turns byte 1 from 0xFD into 0xFF and clearing bit 15 turns it into 0x7D. The
// on value 256 has a zero low byte, so it would catch a flag narrowed to 8 bits.
const StatusCase kStatusCases[] = {
    {"write 12 bytes at 500", [](uint8_t *) { return statusMemWrite(500, 12, g_src); }, 0,
     [](uint8_t *s) { std::memcpy(s + 500, g_src, 12); }, -1, 0, 0},
    {"write 13 bytes at 500", [](uint8_t *) { return statusMemWrite(500, 13, g_src); }, -1, unchanged, -1, 0, 0},
    {"write the whole status memory", [](uint8_t *) { return statusMemWrite(0, kStatus, g_src); }, 0,
     [](uint8_t *s) { std::memcpy(s, g_src, kStatus); }, -1, 0, 0},
    {"write 0 bytes at 512", [](uint8_t *) { return statusMemWrite(512, 0, g_src); }, 0, unchanged, -1, 0, 0},
    {"write at a negative offset", [](uint8_t *) { return statusMemWrite(-1, 2, g_src); }, -1, unchanged, -1, 0, 0},
    {"write a negative length", [](uint8_t *) { return statusMemWrite(10, -5, g_src); }, -1, unchanged, -1, 0, 0},
    {"write where offset + len overflows", [](uint8_t *) { return statusMemWrite(INT_MAX, 1, g_src); }, -1,
     unchanged, -1, 0, 0},
    {"set fills with the low byte of value", [](uint8_t *) { return statusMemSet(3, 4, 0x1A5); }, 0,
     [](uint8_t *s) { std::memset(s + 3, 0xA5, 4); }, -1, 0, 0},
    {"set past the end", [](uint8_t *) { return statusMemSet(509, 4, 0); }, -1, unchanged, -1, 0, 0},
    {"set at a negative offset", [](uint8_t *) { return statusMemSet(-4, 4, 0); }, -1, unchanged, -1, 0, 0},
    {"set a negative length", [](uint8_t *) { return statusMemSet(0, INT_MIN, 0); }, -1, unchanged, -1, 0, 0},
    {"set where offset + len overflows", [](uint8_t *) { return statusMemSet(1, INT_MAX, 0); }, -1, unchanged, -1,
     0, 0},
    {"bit 9 on sets bit 1 of byte 1 only", [](uint8_t *) { return statusMemUpdateBit(9, 1); }, 0,
     [](uint8_t *s) { s[1] = 0xFF; }, -1, 0, 0},
    {"bit 9 on then off", [](uint8_t *) { return statusMemUpdateBit(9, 1) | statusMemUpdateBit(9, 0); }, 0,
     unchanged, -1, 0, 0},
    {"bit 15 off clears bit 7 of byte 1 only", [](uint8_t *) { return statusMemUpdateBit(15, 0); }, 0,
     [](uint8_t *s) { s[1] = 0x7D; }, -1, 0, 0},
    {"any nonzero on sets", [](uint8_t *) { return statusMemUpdateBit(9, 256); }, 0,
     [](uint8_t *s) { s[1] = 0xFF; }, -1, 0, 0},
    {"bit 4095 is the top bit of byte 511", [](uint8_t *) { return statusMemUpdateBit(4095, 1); }, 0,
     [](uint8_t *s) { s[511] = static_cast<uint8_t>(s[511] | 0x80); }, -1, 0, 0},
    {"bit 4096", [](uint8_t *) { return statusMemUpdateBit(4096, 1); }, -1, unchanged, -1, 0, 0},
    {"bit -1", [](uint8_t *) { return statusMemUpdateBit(-1, 0); }, -1, unchanged, -1, 0, 0},
    {"read another protocol's bytes", [](uint8_t *b) { return statusMemRead(kOther, 500, 12, b); }, 0, unchanged,
     12, kOther, 500},
    {"read the own bytes", [](uint8_t *b) { return statusMemRead(kOwn, 0, kStatus, b); }, 0, unchanged, kStatus,
     kOwn, 0},
    {"read 0 bytes at 512", [](uint8_t *b) { return statusMemRead(kOther, 512, 0, b); }, 0, unchanged, -1, 0, 0},
    {"read 13 bytes at 500", [](uint8_t *b) { return statusMemRead(kOther, 500, 13, b); }, -1, unchanged, -1, 0,
     0},
    {"read at a negative offset", [](uint8_t *b) { return statusMemRead(kOther, -1, 1, b); }, -1, unchanged, -1,
     0, 0},
    {"read a negative length", [](uint8_t *b) { return statusMemRead(kOther, 4, -4, b); }, -1, unchanged, -1, 0,
     0},
    {"read a protocol that is not attached", [](uint8_t *b) { return statusMemRead(3, 0, 4, b); }, -1, unchanged,
     -1, 0, 0},
    {"read protocol 6", [](uint8_t *b) { return statusMemRead(6, 0, 4, b); }, -1, unchanged, -1, 0, 0},
    {"read protocol -1", [](uint8_t *b) { return statusMemRead(-1, 0, 4, b); }, -1, unchanged, -1, 0, 0},
};

class Status : public ::testing::TestWithParam<StatusCase> {
protected:
    void SetUp() override {
        system_up(2);  // protocol 3 is never attached
        // Has to follow system_up, which creates the memories. It settles which memory is the own
        // one for the write, set and bit calls, since they take no protocol index.
        ASSERT_EQ(protoMemInit(kOwn), 0);
        own = mem_of(kOwn);
        other = mem_of(kOther);
        // A fatal failure in SetUp keeps googletest from running the test body, so the body uses
        // own and other without checking them again.
        ASSERT_NE(own, nullptr);
        ASSERT_NE(other, nullptr);
        for (int i = 0; i < kStatus; ++i) {
            own->status_mem[i] = own_pattern(i);
            other->status_mem[i] = other_pattern(i);
        }
        // The value wraps: index 191 gives 0xFF and index 192 gives 0x00.
        for (size_t i = 0; i < sizeof g_src; ++i) g_src[i] = static_cast<uint8_t>(0x40 + i);
    }
    ProtoMem *own = nullptr;
    ProtoMem *other = nullptr;
};

// The expected status bytes are built in a local array from the pattern, not from the live memory,
// and then edited by expect_own. After op has run, the own memory must equal that array, the other
// memory its untouched pattern, and buf must hold the delivered bytes followed by untouched
// filler.
TEST_P(Status, TouchesExactlyWhatItShould) {
    const StatusCase &c = GetParam();
    uint8_t want_own[kStatus];
    for (int i = 0; i < kStatus; ++i) want_own[i] = own_pattern(i);
    c.expect_own(want_own);
    // Sixteen bytes longer than the largest read, so an overrun of up to that length lands inside
    // the buffer and shows as a byte that is no longer 0xEE.
    uint8_t buf[kStatus + 16];
    std::memset(buf, 0xEE, sizeof buf);

    EXPECT_EQ(c.op(buf), c.result) << c.what;

    // Both memories are compared in full, so a write that strays past its range or reaches the
    // wrong protocol fails the case even when the return value is right.
    for (int i = 0; i < kStatus; ++i) {
        ASSERT_EQ(own->status_mem[i], want_own[i]) << c.what << ": own status byte " << i;
        ASSERT_EQ(other->status_mem[i], other_pattern(i)) << c.what << ": other status byte " << i;
    }
    const int delivered = c.read_len < 0 ? 0 : c.read_len;
    const ProtoMem *from = c.read_from == kOwn ? own : other;
    for (int i = 0; i < delivered; ++i)
        ASSERT_EQ(buf[i], from->status_mem[c.read_offset + i]) << c.what << ": read byte " << i;
    // For the 12-byte read this covers buffer bytes 12 to 527. With read_len -1 it covers the
    // whole buffer, so a refused read must leave no partial data.
    for (size_t i = static_cast<size_t>(delivered); i < sizeof buf; ++i)
        ASSERT_EQ(buf[i], 0xEE) << c.what << ": buffer byte " << i;
}

// "write 12 bytes at 500" -> "Write12BytesAt500"
std::string case_name(const char *what) {
    // googletest accepts only letters, digits and underscores in a parameter name and wants each
    // name unique, so other characters are dropped and the next letter is capitalised.
    std::string name;
    bool up = true;
    for (const char *p = what; *p; ++p) {
        char ch = *p;
        bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!alnum) {
            // Keeps the sign visible: "bit -1" becomes "BitMinus1" rather than "Bit1".
            if (ch == '-') name += "Minus";
            up = true;
            continue;
        }
        name += up && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
        up = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Status, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) { return case_name(info.param.what); });

TEST(StatusAttach, ANullOwnSlotIsRefused) {
    system_up(2);
    // Set directly instead of through protoMemInit, so the process has an own index whose memory
    // was not created: system_up(2) covers protocols 0 and 1 only.
    gMyProtocolIndex = 3;
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(statusMemWrite(0, 4, data), -1);
    EXPECT_EQ(statusMemSet(0, 4, 0), -1);
    EXPECT_EQ(statusMemUpdateBit(0, 1), -1);
    EXPECT_EQ(statusMemRead(3, 0, 4, data), -1);
    EXPECT_EQ(data[0], 1);
}

struct SwapCase {
    int type;
    const char *before;
    int count;
    const char *after;
};

// count is in bytes, and a trailing partial group stays as it is. Type 1 swaps neighbouring bytes,
// so 5 bytes of "ABCDE" give "BADC" and leave E. Type 2 swaps the 2-byte halves of each 4-byte
// group, and type 3 reverses each 4-byte group, so 6 bytes of "ABCDEF" give "DCBA" and leave EF.
// Other types and counts of zero or less change nothing.
const SwapCase kSwapCases[] = {
    {1, "ABCDE", 5, "BADCE"},          {1, "ABCDEF", 1, "ABCDEF"},     {1, "ABCD", 0, "ABCD"},
    {1, "ABCD", -2, "ABCD"},           {1, "ABCDEF", 4, "BADCEF"},     {2, "ABCDEFGH", 8, "CDABGHEF"},
    {2, "ABCDEFGHIJ", 9, "CDABGHEFIJ"}, {2, "ABCD", 3, "ABCD"},         {3, "ABCDEF", 6, "DCBAEF"},
    {3, "ABCDEFGHI", 8, "DCBAHGFEI"},  {3, "ABCDEFG", 7, "DCBAEFG"},   {4, "ABCDEFGH", 8, "ABCDEFGH"},
    {0, "ABCDEFGH", 8, "ABCDEFGH"},    {-1, "ABCDEFGH", 8, "ABCDEFGH"},
};

TEST(DoSwap, ReordersWholeGroupsOnlyAndAlwaysReturnsZero) {
    for (const SwapCase &c : kSwapCases) {
        // The swap works in place, so each row needs a writable copy of its literal. Comparing the
        // full string also shows that bytes past count were left alone.
        std::string bytes = c.before;
        EXPECT_EQ(_do_swap(c.type, bytes.data(), c.count), 0) << c.type << " " << c.before << " " << c.count;
        EXPECT_EQ(bytes, c.after) << "type " << c.type << ", " << c.before << ", count " << c.count;
    }
    EXPECT_EQ(_do_swap(1, nullptr, 4), 0);
}

// Values that arrive in the other byte order than the host's (a
// big-endian fieldbus on a little-endian host, or the other way round)
// read as the host's own values once swapped, on either host.
TEST(DoSwap, TurnsValuesOfTheOtherByteOrderIntoTheHostsOwn) {
    const bool little = std::endian::native == std::endian::little;
    // 0x1122 and 0x3344 as 16-bit values, 0x11223344 as a 32-bit one, each
    // in the byte order the host does not use.
    uint8_t two16[4], one32[4];
    const uint8_t big16[4] = {0x11, 0x22, 0x33, 0x44}, little16[4] = {0x22, 0x11, 0x44, 0x33};
    const uint8_t big32[4] = {0x11, 0x22, 0x33, 0x44}, little32[4] = {0x44, 0x33, 0x22, 0x11};
    std::memcpy(two16, little ? big16 : little16, 4);
    std::memcpy(one32, little ? big32 : little32, 4);

    EXPECT_EQ(_do_swap(BUSXCHG_SWAP_16, two16, 4), 0);
    EXPECT_EQ(_do_swap(BUSXCHG_SWAP_32, one32, 4), 0);
    uint16_t v16[2];
    uint32_t v32;
    // Copied rather than read through a cast pointer, which avoids alignment and aliasing trouble.
    // On a little-endian host two16 is now 22 11 44 33, which reads as 0x1122 and 0x3344.
    std::memcpy(v16, two16, 4);
    std::memcpy(&v32, one32, 4);
    EXPECT_EQ(v16[0], 0x1122);
    EXPECT_EQ(v16[1], 0x3344);
    EXPECT_EQ(v32, 0x11223344u);
}

}  // namespace
