// The road of one input, across real processes: the loader loads the table,
// protocol 1 registers and waits in its loop, protocol 0 writes input.
#include <sys/mman.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "clock_modes.h"
#include "harness.h"

using namespace bxtest;

namespace {

// What the destination saw, kept where the test process can read it.
struct Seen {
    int events;
    int ranges_read;         // bit k: range k was read after an event
    int bad;                 // events with an unknown id or a failed read
    uint8_t bytes[16];       // output bytes 0..15 as read through the ranges
};

Seen *seen;

// Reads the ranges an event names, as the destination's own data.
void read_ranges(const IntercomRangeEvent &ev) {
    ++seen->events;
    for (int i = 0; i < ev.range_count; ++i) {
        MemRange *r = protoGetMemRange(ev.range_ids[i]);
        if (r == nullptr || r->end < r->start || r->end >= 16) {
            ++seen->bad;
            continue;
        }
        int32_t age = 0;
        if (outputMemRead(r->start, r->end - r->start + 1, &seen->bytes[r->start], &age) < 0) ++seen->bad;
        seen->ranges_read |= 1 << r->range_id;
    }
}

int destination(Pipe &ready) {
    received().on_event = read_ranges;
    if (protoMemInit(1) != 0 || intercom_svr_init(1, record_event) != 0) return 10;
    uint8_t fallback[2] = {0xEE, 0xEE};
    if (register_mem_out(1, 0, 4, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0) return 11;
    if (register_mem_out(2, 4, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0) != 0) return 12;
    if (register_mem_out(3, 8, 2, BUSXCHG_NOTIFY_PERIODIC, fallback, 0, 60000, 0) != 0) return 13;
    register_mem_done();
    ready.signal();
    // The wait loop of a protocol process, until all three ranges arrived.
    for (int rounds = 0; seen->ranges_read != 7 && rounds < 2000; ++rounds) serve_once(10);
    return seen->ranges_read == 7 && seen->bad == 0 ? 0 : 20;
}

}  // namespace

// Parameter: the clock mode of both processes.
class Road : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_EQ(busxchg_set_clock_mode(GetParam()), 0); }
    void TearDown() override { busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE); }
};

TEST_P(Road, OneInputReachesExactlyTheMappedBytesOfTheDestination) {
    seen = static_cast<Seen *>(
        mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(seen, MAP_FAILED);
    std::memset(seen, 0, sizeof *seen);
    const std::string cfg = write_temp_file("road.cfg",
                                            "# counter, bits, value; a copy of the counter for protocol 2\n"
                                            "0x10 0 0 1 0 4\n"
                                            "0x11 0 4 1 4 1\n"
                                            "0x12 0 8 1 8 2\n"
                                            "0x13 0 0 2 100 4\n");
    RunResult loaded = run_program({xchgload_path(), "-c", cfg}, {"SYSSVC_FIELDBUS_NUM=3"});
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;

    Pipe ready;
    Child b = spawn([&] { return destination(ready); });
    ASSERT_EQ(ready.wait(), 'r');

    ASSERT_EQ(protoMemInit(0), 0);
    EXPECT_EQ(check_mem_range_ready(1), 1);
    const uint8_t counter[4] = {0x11, 0x22, 0x33, 0x44};
    const uint8_t bits[1] = {0xA0};        // caller bits 0 and 2
    const uint8_t value[2] = {0x12, 0x34};
    EXPECT_EQ(inputMemWrite(0, 4, counter), 0);
    EXPECT_EQ(inputMemWriteBit(4 * 8, 3, bits), 0);
    EXPECT_EQ(inputMemWrite(8, 2, value), 0);
    EXPECT_EQ(wait_child(b), 0) << "destination saw " << seen->events << " events, read " << seen->ranges_read
                                << " (range mask), " << seen->bad << " bad";

    const uint8_t want_seen[10] = {0x11, 0x22, 0x33, 0x44, 0x05, 0, 0, 0, 0x12, 0x34};
    EXPECT_EQ(std::memcmp(seen->bytes, want_seen, sizeof want_seen), 0);
    EXPECT_GE(seen->events, 3);

    // Every byte where the table says, and nowhere else.
    std::vector<uint8_t> want1(BUSXCHG_OUT_MEM_SIZE, 0), want2(BUSXCHG_OUT_MEM_SIZE, 0);
    std::memcpy(want1.data(), want_seen, sizeof want_seen);
    std::memcpy(&want2[100], counter, 4);
    const uint8_t *out0 = protoOutputMemGet(0), *out1 = protoOutputMemGet(1), *out2 = protoOutputMemGet(2);
    EXPECT_EQ(std::vector<uint8_t>(out1, out1 + BUSXCHG_OUT_MEM_SIZE), want1);
    EXPECT_EQ(std::vector<uint8_t>(out2, out2 + BUSXCHG_OUT_MEM_SIZE), want2);
    EXPECT_EQ(std::vector<uint8_t>(out0, out0 + BUSXCHG_OUT_MEM_SIZE), std::vector<uint8_t>(BUSXCHG_OUT_MEM_SIZE, 0));
}

INSTANTIATE_TEST_SUITE_P(Clock, Road, ::testing::ValuesIn(kClockModes), clock_mode_param_name);
