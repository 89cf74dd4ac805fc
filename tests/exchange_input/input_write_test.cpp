// Writing input through the exchange table: matching, clipping, marking and
// the events that follow each entry.
#include <cstring>
#include <vector>

#include "input_fixture.h"

using namespace bxtest;

namespace {

// Checks what a write or touch by protocol 0 does to the destinations its table entries name:
// stored bytes, time stamps, touch states, events and the number of clock readings. Tests that
// need ranges first become the destination to register them, then load the table and become
// protocol 0 to write. Events wait in the accept queue until the test collects them, which empties
// it for the next check. The expected readings are given for the per-byte mode and converted by
// reads().
std::vector<uint8_t> iota(int n, uint8_t first = 1) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return v;
}

}  // namespace

TEST_P(InputTest, NotAttachedPrintsAndFails) {
    // SetUp has attached the process; a null table pointer is what makes the calls report it as
    // not initialized.
    gProtoExchgTablePtr = nullptr;
    uint8_t b = 1;
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(inputMemWrite(0, 1, &b), -1); }),
              "inputMemWrite() ERROR: Internal memory not initialized! pid=" + pid + "\n");
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(inputMemTouch(0, 1, 1), -1); }),
              "inputMemTouch() ERROR: Internal memory not initialized! pid=" + pid + "\n");
    // The bit variant writes through inputMemWrite: its message, and 0, for
    // any count, none included.
    for (int bit_count : {8, 1, 0}) {
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(inputMemWriteBit(3, bit_count, &b), 0); }),
                  "inputMemWrite() ERROR: Internal memory not initialized! pid=" + pid + "\n")
            << bit_count << " bits";
    }
}

TEST_P(InputTest, SameSourceTwoDestinationsEachGetBytesAndEventLowerIndexFirst) {
    // Protocol 2 registers first, so the expected order, protocol 1 before 2, follows the table
    // and not the registration. Its extra range also makes the wanted id 1 there and 0 in protocol
    // 1, which tells the two events apart.
    become(2);
    ASSERT_EQ(register_mem_out(1, 0, 1, 2, nullptr, 0, 0, 0), 0);   // id 0, unrelated
    ASSERT_EQ(register_mem_out(1, 100, 4, 2, nullptr, 0, 0, 0), 0); // id 1
    become(1);
    ASSERT_EQ(register_mem_out(1, 20, 4, 2, nullptr, 0, 0, 0), 0);  // id 0
    listen_for({1, 2});
    load_table({entry(1, 0, 10, 1, 20, 4), entry(2, 0, 10, 2, 100, 4)});
    become(0);
    auto data = iota(4);
    clock_reset_reads();
    ASSERT_EQ(inputMemWrite(10, 4, data.data()), 0);
    // Two entries of 4 bytes at two readings each make 16.
    EXPECT_EQ(clock_reads(), reads(16)) << "two per byte, or one for the whole call";
    EXPECT_EQ(std::memcmp(protoOutputMemGet(1) + 20, data.data(), 4), 0);
    EXPECT_EQ(std::memcmp(protoOutputMemGet(2) + 100, data.data(), 4), 0);
    auto evs = events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(ids(evs[0]), std::vector<int>{0});  // protocol 1, entry 0
    EXPECT_EQ(ids(evs[1]), std::vector<int>{1});  // protocol 2, entry 1
    for (const auto &ev : evs) {
        // Events carry the source position of the request, 10 * 8 = 80, not the destination
        // offsets 20 and 100.
        EXPECT_EQ(ev.bit_offset, 80);
        EXPECT_EQ(ev.bit_size, 32);
    }
}

TEST_P(InputTest, OnlyTheStartOfTheRequestDecidesAndTheRestIsClipped) {
    become(1);
    // The range spans all 64 bytes checked below, so a store through entry 1 would also cause an
    // event.
    ASSERT_EQ(register_mem_out(1, 0, 64, 2, nullptr, 0, 0, 0), 0);
    listen_for({1});
    // Entry 0 covers source bytes 100..107 and entry 1 covers 200..207.
    load_table({entry(1, 0, 100, 1, 0, 8), entry(2, 0, 200, 1, 32, 8)});
    become(0);
    auto data = iota(10, 0x40);
    // Starts 3 bytes before the end of entry 0: 3 bytes, event for the whole request.
    ASSERT_EQ(inputMemWrite(105, 10, data.data()), 0);
    // Starts 1 byte before entry 1: nothing through it, and no clock reading.
    clock_reset_reads();
    // The request spans 199..208 and so overlaps all of entry 1, but its first byte lies outside,
    // which rules the entry out.
    ASSERT_EQ(inputMemWrite(199, 10, data.data()), 0);
    EXPECT_EQ(clock_reads(), 0u);
    const uint8_t *out = protoOutputMemGet(1);
    std::vector<uint8_t> want(64, 0);
    // 105 lies 5 bytes into entry 0, so request bytes 0..2 land on output bytes 5..7 and the other
    // seven are dropped.
    std::memcpy(&want[5], data.data(), 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 64), want);
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].bit_offset, 105 * 8);
    EXPECT_EQ(evs[0].bit_size, 80);
}

TEST_P(InputTest, EveryByteIsComparedThenStoredAndStamped) {
    become(1);
    ProtoMem *dst = mem_of(1);
    listen_for({1});
    load_table({entry(1, 0, 0, 1, 8, 4)});
    become(0);
    uint8_t first[4] = {1, 2, 3, 4};
    ASSERT_EQ(inputMemWrite(0, 4, first), 0);
    clock_advance(7);
    clock_reset_reads();
    // Only the third byte differs from the first write, yet all four must get the new stamp: an
    // unchanged value still counts as updated.
    uint8_t again[4] = {1, 2, 9, 4};
    ASSERT_EQ(inputMemWrite(0, 4, again), 0);
    EXPECT_EQ(clock_reads(), reads(8));
    for (int n = 8; n < 12; ++n) EXPECT_EQ(dst->out_ctl[n].update_ms, 5007) << n;
    // Byte 12 is the first one past the entry (8 + 4) and must stay unstamped.
    EXPECT_EQ(dst->out_ctl[12].update_ms, 0);
    EXPECT_EQ(protoOutputMemGet(1)[10], 9);
    EXPECT_TRUE(events().empty()) << "no range registered, nothing to send";
}

TEST_P(InputTest, BitWritesPackCallerBitsIntoWholeMemoryBytes) {
    listen_for({1});
    load_table({entry(1, 0, 0, 1, 0, 16)});
    // Caller bits are taken from the top of each byte, memory bits counted from the bottom. 0xA5
    // is 1010 0101; written at bit 4, its first half sets bits 4 and 6 (0x10 + 0x40 = 0x50) and
    // its second half bits 9 and 11, which are 0x02 + 0x08 = 0x0A in byte 1. Bits of a written
    // byte that the request does not cover become 0.
    struct Case {
        int bit_offset, bit_count;
        std::vector<uint8_t> bits;
        std::vector<uint8_t> want;  // output bytes 0..3 afterwards, from 0xff
    } cases[] = {
        {3, 2, {0xC0}, {0x18, 0xff, 0xff, 0xff}},        // memory bits 3 and 4
        {3, 2, {0x80}, {0x08, 0xff, 0xff, 0xff}},
        {4, 8, {0xA5}, {0x50, 0x0A, 0xff, 0xff}},        // two bytes
        {8, 16, {0x80, 0x01}, {0xff, 0x01, 0x80, 0xff}},
        {5, 0, {0x00}, {0xff, 0xff, 0xff, 0xff}},        // nothing written
        {13, 1, {0x80}, {0xff, 0x20, 0xff, 0xff}},
    };
    become(0);
    for (const Case &c : cases) {
        // Starting from all ones makes the cleared neighbour bits visible, and shows which bytes
        // were left alone.
        std::memset(protoOutputMemGet(1), 0xff, 4);
        clock_reset_reads();
        EXPECT_EQ(inputMemWriteBit(c.bit_offset, c.bit_count, c.bits.data()), 0);
        const uint8_t *out = protoOutputMemGet(1);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.want) << c.bit_offset << "/" << c.bit_count;
        if (c.bit_count == 0) {
            EXPECT_EQ(clock_reads(), 0u);
        }
    }
    // A negative offset, a negative count and a null pointer are each refused with -1, unlike a
    // count of 0, which succeeds.
    EXPECT_EQ(inputMemWriteBit(-1, 8, cases[0].bits.data()), -1);
    EXPECT_EQ(inputMemWriteBit(0, -8, cases[0].bits.data()), -1);
    EXPECT_EQ(inputMemWriteBit(0, 8, nullptr), -1);
}

TEST_P(InputTest, BitWriteSendsTheByteRequestOfItsBits) {
    become(1);
    ASSERT_EQ(register_mem_out(1, 0, 2, 2, nullptr, 0, 0, 0), 0);
    listen_for({1});
    load_table({entry(1, 0, 0, 1, 0, 16)});
    become(0);
    uint8_t bits = 0xff;
    ASSERT_EQ(inputMemWriteBit(4, 8, &bits), 0);
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    // Bits 4..11 touch bytes 0 and 1, so the event reports whole bytes: offset 0 and 16 bits, not
    // 4 and 8.
    EXPECT_EQ(evs[0].bit_offset, 0);
    EXPECT_EQ(evs[0].bit_size, 16);
    ASSERT_EQ(inputMemWriteBit(5, 0, &bits), 0);
    EXPECT_TRUE(events().empty());
}

TEST_P(InputTest, TouchRefreshesTimeStampsAndExemptsFromSupervision) {
    become(1);
    uint8_t fallback[4] = {0xF0, 0xF1, 0xF2, 0xF3};
    ASSERT_EQ(register_mem_out(1, 0, 4, 2, fallback, 0, 100, 0), 0);
    ProtoMem *dst = mem_of(1);
    load_table({entry(1, 0, 0, 1, 0, 4)});
    become(0);
    uint8_t data[4] = {1, 2, 3, 4};
    // Stored directly, which stamps nothing, so the 5010 checked below can only come from the
    // touch.
    std::memcpy(protoOutputMemGet(1), data, 4);
    clock_advance(10);
    clock_reset_reads();
    ASSERT_EQ(inputMemTouch(0, 2, 0x101), 0);  // low byte 1
    // A touch takes one reading per byte where a write takes two.
    EXPECT_EQ(clock_reads(), reads(2));
    EXPECT_EQ(dst->touch_state[0], 1);
    EXPECT_EQ(dst->touch_state[1], 1);
    EXPECT_EQ(dst->touch_state[2], 0);
    EXPECT_EQ(dst->out_ctl[1].update_ms, 5010);
    EXPECT_EQ(dst->out_ctl[2].update_ms, 5000);

    // The owner reads much later: its touched bytes stay as they are.
    gMyProtocolIndex = 1;
    // The clock now stands at 105010, far past the 100 ms time-out for all four bytes. Bytes 0 and
    // 1 keep their values only because their touch state is not 0; bytes 2 and 3 are replaced by
    // the fallback, and the read returns 1.
    clock_advance(100000);
    uint8_t got[4];
    EXPECT_EQ(outputMemRead(0, 4, got, nullptr), 1);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(got[2], 0xF2);
    EXPECT_EQ(got[3], 0xF3);
}

TEST_P(InputTest, TouchValue256CountsAsZero) {
    load_table({entry(1, 0, 0, 1, 0, 4)});
    become(0);
    ProtoMem *dst = mem_of(1);
    // Preset to 7, so that a stored 0 can be told from a touch that stored nothing. 256 is 0x100,
    // whose low byte is 0.
    dst->touch_state[0] = 7;
    ASSERT_EQ(inputMemTouch(0, 1, 256), 0);
    EXPECT_EQ(dst->touch_state[0], 0);
}

TEST_P(InputTest, PeriodicRangeReportsUnchangedBytesOnceASecondAndChangedOnesAlways) {
    become(1);
    ASSERT_EQ(register_mem_out(1, 0, 4, BUSXCHG_NOTIFY_PERIODIC, nullptr, 0, 0, 0), 0);  // id 0
    // The lookup takes an id but no protocol, so it is made while protocol 1 is still the current
    // one.
    MemRange *range = protoGetMemRange(0);
    listen_for({1});
    load_table({entry(1, 0, 0, 1, 0, 4)});
    become(0);
    const uint8_t data[4] = {1, 2, 3, 4};
    // The first report by byte 0; bytes 1..3 changed too and are reported
    // by the mode, each setting last_notify_ms.
    ASSERT_EQ(inputMemWrite(0, 4, data), 0);
    auto first = events();
    ASSERT_EQ(first.size(), 1u);
    // The event holds one id per reported byte, not per range, so the same id comes four times.
    EXPECT_EQ(ids(first[0]), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(range->last_notify_ms, 5000);

    // The steps build on each other. At 5999 only 999 ms have passed since 5000, so nothing is
    // sent. At 6000 byte 0 reports and moves the last report to 6000, which leaves bytes 1..3 with
    // 0 ms elapsed and hence a single id. In the last step no time passes, and byte 0 is reported
    // for its change alone.
    struct Step {
        const char *what;
        int32_t advance_ms;
        uint8_t first;  // value written to byte 0; the others stay
        std::vector<int> ids;
        int32_t last_notify_ms;
    } steps[] = {
        {"unchanged, 999 ms later", 999, 1, {}, 5000},
        {"unchanged, 1000 ms after the last report", 1, 1, {0}, 6000},
        {"byte 0 changed right after", 0, 9, {0}, 6000},
    };
    uint8_t now_data[4];
    std::memcpy(now_data, data, 4);
    for (const Step &st : steps) {
        clock_advance(st.advance_ms);
        now_data[0] = st.first;
        clock_reset_reads();
        ASSERT_EQ(inputMemWrite(0, 4, now_data), 0) << st.what;
        // The count is the same whether or not the step sends an event.
        EXPECT_EQ(clock_reads(), reads(8)) << st.what;
        auto evs = events();
        if (st.ids.empty()) {
            EXPECT_TRUE(evs.empty()) << st.what;
        } else {
            ASSERT_EQ(evs.size(), 1u) << st.what;
            EXPECT_EQ(ids(evs[0]), st.ids) << st.what;
        }
        EXPECT_EQ(range->last_notify_ms, st.last_notify_ms) << st.what;
        // The stamps move on even in the step that reports nothing; reporting and supervision are
        // separate.
        for (int n = 0; n < 4; ++n) EXPECT_EQ(mem_of(1)->out_ctl[n].update_ms, clock_now()) << st.what << " byte " << n;
    }

    // Every changed byte is reported: four ids for four changed bytes.
    const uint8_t all_new[4] = {0x10, 0x20, 0x30, 0x40};
    // The clock has not moved since the last report at 6000, so the change alone must bring out
    // all four ids.
    ASSERT_EQ(inputMemWrite(0, 4, all_new), 0);
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(ids(evs[0]), (std::vector<int>{0, 0, 0, 0}));
}

// The suite runs once for each mode in kClockModes. Tests of the same fixture defined further down
// are included as well, since the framework combines tests and values only at start-up.
INSTANTIATE_TEST_SUITE_P(Clock, InputTest, ::testing::ValuesIn(kClockModes), clock_mode_param_name);

// A write stamps only the bytes it stores, so bytes written by two calls
// expire each from its own call: the first ones may read as expired soon
// after the second call, never before their own time-out has passed.
TEST_P(InputTest, BytesWrittenByTwoCallsExpireEachFromItsOwnCall) {
    become(1);
    const uint8_t fallback[8] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7};
    ASSERT_EQ(register_mem_out(1, 0, 8, 0, const_cast<uint8_t *>(fallback), 0, 1000, 0), 0);
    // The two entries meet at byte 4, and each write below starts in just one of them.
    load_table({entry(1, 0, 0, 1, 0, 4), entry(2, 0, 4, 1, 4, 4)});
    become(0);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(inputMemWrite(0, 4, data), 0);  // at 5000
    clock_advance(700);
    ASSERT_EQ(inputMemWrite(4, 4, data + 4), 0);  // at 5700
    ASSERT_EQ(protoMemAttach(1), 0);              // read as the owner, clearing nothing

    uint8_t got[8] = {};
    clock_set(6000);  // the first call's deadline
    // At 6000 exactly 1000 ms have passed since the first write; a byte expires only once its age
    // exceeds the time-out, so the read still returns 0.
    EXPECT_EQ(outputMemRead(0, 8, got, nullptr), 0);
    EXPECT_EQ(std::memcmp(got, data, 8), 0);
    clock_set(6001);  // 301 ms after the second call
    EXPECT_EQ(outputMemRead(0, 8, got, nullptr), 1);
    // Bytes 0..3 are 1001 ms old and give way to the fallback, while bytes 4..7 keep their data.
    // One expired byte is enough for the read to return 1, so a result of 1 does not mean that the
    // whole range was replaced.
    const uint8_t want[8] = {0xF0, 0xF1, 0xF2, 0xF3, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(got, want, 8), 0);
}
