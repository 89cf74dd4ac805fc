// Registrations that cannot complete return -1 and leave the whole protocol
// memory, the caller's buffer and the clock untouched.
#include <climits>

#include "registry_fixture.h"

using namespace bxtest;
using busxchg::seg::node_off;

namespace {

// Fixture that turns "refused" into one check. SetUp fills the memory with state that a partial
// registration would disturb, and expect_refused compares the whole memory, the buffer and the
// clock count around one call.
class Refusal : public RegistryTest {
protected:
    // Some state worth keeping: supervised bytes, shared bytes, both lists.
    void SetUp() override {
        RegistryTest::SetUp();
        // An ASSERT in the base SetUp leaves only that function, so without this check mem could
        // still be null below.
        if (HasFatalFailure()) return;
        uint8_t fb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(register_mem_out(1, 0, 8, 1, fb, 1, 100, 11), 0);
        // Bytes 4..7 now carry two ranges, and time-out 0 switches their supervision off, so bytes
        // 0..3 stay supervised. The two ranges take 8 + 8 = 16 nodes.
        ASSERT_EQ(register_mem_out(2, 4, 8, 2, fb, 0, 0, 22), 0);
        ASSERT_EQ(register_mem_in(3, 500, 10), 0);
        mem->output_mem[4095] = 0x5A;
    }

    // Runs call and checks that it was refused and changed nothing.
    template <class Call>
    void expect_refused(const char *what, Call call) {
        SCOPED_TRACE(what);
        uint8_t buf[16];
        // The pattern differs from the values SetUp puts in the output memory, so a copy out of
        // that memory shows up here.
        for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(0xC0 + i);
        int next = next_free_id();
        // The descriptor word holds just the low 32 bits of the pointer. The full pointer is
        // compared separately because Snapshot would miss a change to it. With no free descriptor,
        // next is -1 and there is nothing to compare.
        void *next_buf = next >= 0 ? protoGetRangeUserBuf(next) : nullptr;
        Snapshot before(mem);
        clock_reset_reads();

        EXPECT_EQ(call(buf), -1);

        EXPECT_EQ(before.first_change(), -1) << "first changed byte of the protocol memory";
        // A supervised registration reads the clock once for its time stamps, so a count of 0
        // shows the refusal came before that step.
        EXPECT_EQ(clock_reads(), 0u);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(buf[i], 0xC0 + i) << "buffer byte " << i;
        if (next >= 0) {
            EXPECT_EQ(protoGetRangeUserBuf(next), next_buf);
        }
    }
};

struct BadOut {
    const char *name;
    int start, len;
    uint16_t init_dir;
    bool with_buf;
    int timeout_ms;
};

// The first ten rows pass a buffer, which leaves the span as the reason for refusal: 4093 + 4 =
// 4097 exceeds 4096, and INT_MAX + 1 must not wrap to a small end. The last three fail because a
// time-out other than 0 needs a buffer, even at length 0.
const BadOut kBadOut[] = {
    {"negative_start", -1, 4, 1, true, 100},
    {"negative_start_dir2", -4, 4, 2, true, 0},
    {"negative_len", 10, -1, 1, true, 100},
    {"negative_len_dir2", 10, -3, 2, true, 0},
    {"past_the_end", 4093, 4, 1, true, 100},
    {"past_the_end_dir2", 4093, 4, 2, true, 0},
    {"empty_past_the_end", 4097, 0, 1, true, 100},
    {"start_overflows", INT_MAX, 1, 1, true, 100},
    {"len_overflows", 1, INT_MAX, 2, true, 0},
    {"whole_memory_and_more", 0, 4097, 1, true, 0},
    {"timeout_without_buffer", 10, 4, 1, false, 100},
    {"negative_timeout_without_buffer", 10, 4, 2, false, -1},
    {"empty_timeout_without_buffer", 10, 0, 0, false, 5},
};

// googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const BadOut &c, std::ostream *os) { *os << c.name; }

class RefusedOut : public Refusal, public testing::WithParamInterface<BadOut> {};

}  // namespace

TEST_P(RefusedOut, ChangesNothing) {
    const BadOut &c = GetParam();
    expect_refused(c.name, [&](uint8_t *buf) {
        return register_mem_out(9, c.start, c.len, 1, c.with_buf ? buf : nullptr, c.init_dir, c.timeout_ms, 9);
    });
}

// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Registry, RefusedOut, testing::ValuesIn(kBadOut),
                         [](const testing::TestParamInfo<BadOut> &info) { return std::string(info.param.name); });

TEST_F(Refusal, InputRangeWithNegativeLengthChangesNothing) {
    expect_refused("register_mem_in len -1", [](uint8_t *) { return register_mem_in(9, 100, -1); });
    // Computing an end from 0 + INT_MIN - 1 would overflow, so the length has to be tested first.
    expect_refused("register_mem_in len INT_MIN", [](uint8_t *) { return register_mem_in(9, 0, INT_MIN); });
}

TEST_F(Refusal, AllDescriptorsInUseRefusesBothKindsThenReusesTheFreedOne) {
    // 4093 more: every other one an output range of 2 bytes, nodes to spare.
    for (int k = 3; k < BUSXCHG_MAX_RANGES; ++k) {
        // SetUp used ids 0..2, so round k gets id k. Key 100 + k is unique, and the modulo keeps
        // the 2 bytes at or below 3999.
        int rc = k % 2 ? register_mem_out(100 + k, (k * 2) % 4000, 2, 1, nullptr, 0, 0, k)
                       : register_mem_in(100 + k, k, 3);
        ASSERT_EQ(rc, 0) << "registration " << k;
    }
    ASSERT_EQ(mem->free_range_head, 0u);
    // Nodes remain, so the refusals below can only come from the empty descriptor list.
    ASSERT_GT(free_nodes(1).size(), 0u);

    uint8_t fb[4] = {};
    expect_refused("output", [](uint8_t *buf) { return register_mem_out(7, 0, 4, 1, buf, 1, 100, 0); });
    // An empty range links no byte but still needs a descriptor.
    expect_refused("empty output", [](uint8_t *buf) { return register_mem_out(7, 0, 0, 1, buf, 0, 0, 0); });
    expect_refused("input", [](uint8_t *) { return register_mem_in(7, 0, 4); });

    // k = 1001 is odd, hence an output range.
    unregister_mem_out(100 + 1001);  // one output range, descriptor 1001
    EXPECT_EQ(next_free_id(), 1001);
    ASSERT_EQ(register_mem_out(8, 4000, 4, 1, fb, 0, 0, 0), 0);
    EXPECT_EQ(mem->range_pool[1001].start, 4000);
    EXPECT_EQ(mem->range_pool[1001].owner_key, 8);
    EXPECT_EQ(register_mem_in(8, 0, 1), -1);
    for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) ASSERT_EQ(mem->range_pool[k].range_id, k);
}

TEST_F(Refusal, TooFewFreeNodesRefusesBeforeCopyingOrLinking) {
    // 16 nodes are in use; take all but 3 of the rest.
    uint8_t fb[8] = {};
    ASSERT_EQ(register_mem_out(4, 0, 4096, 1, nullptr, 0, 0, 0), 0);
    // 16 + 4096 nodes are taken by now, so this length leaves exactly 3 whatever the pool size.
    ASSERT_EQ(register_mem_out(5, 0, BUSXCHG_MAX_NODES - 16 - 4096 - 3, 1, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(free_nodes().size(), 3u);

    expect_refused("one node short", [](uint8_t *buf) { return register_mem_out(6, 2000, 4, 1, buf, 1, 100, 0); });
    expect_refused("one node short dir2", [](uint8_t *buf) { return register_mem_out(6, 2000, 4, 1, buf, 2, 100, 0); });

    clock_reset_reads();
    ASSERT_EQ(register_mem_out(6, 2000, 3, 1, fb, 1, 100, 0), 0);
    EXPECT_EQ(clock_reads(), 1u);
    EXPECT_EQ(mem->free_link_head, 0u);
    EXPECT_EQ(register_mem_out(6, 10, 0, 1, fb, 1, 100, 0), 0);  // needs no node
    expect_refused("no node left", [](uint8_t *buf) { return register_mem_out(6, 10, 1, 1, buf, 0, 0, 0); });
}

TEST_F(Refusal, FreeNodeListEndsAtALinkOutsideThePool) {
    // Damage the free list after its third node: it then holds 3 nodes.
    std::vector<int> free = free_nodes(3);
    ASSERT_EQ(free.size(), 3u);
    // The registry has to treat a link that is no node offset as the end of the list, or it would
    // write outside the pool.
    mem->node_pool[free[2]].next = 0x10;  // in the reserved area
    expect_refused("4 nodes", [](uint8_t *buf) { return register_mem_out(6, 2000, 4, 1, buf, 1, 100, 0); });
    // Rounding this link down would hand out node 1, which byte 1 already uses.
    mem->node_pool[free[2]].next = node_off(1) + 3;  // inside the pool, not a node
    expect_refused("4 nodes, misaligned", [](uint8_t *buf) { return register_mem_out(6, 2000, 4, 1, buf, 1, 100, 0); });
    uint8_t fb[3] = {};
    EXPECT_EQ(register_mem_out(6, 2000, 3, 1, fb, 1, 100, 0), 0);
    // Id 3 follows SetUp's 0..2, so the two refused calls used up no descriptor.
    EXPECT_EQ(byte_ids(2002), (std::vector<int>{3}));
}
