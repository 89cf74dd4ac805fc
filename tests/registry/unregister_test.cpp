// Removing output ranges by owner key: every range of the key goes, its
// nodes and descriptor go to the front of the free lists in walking order,
// and the bytes keep their data and supervision.
#include "registry_fixture.h"

using namespace bxtest;

namespace {

class Unregister : public RegistryTest {
protected:
    // A (key 1) 10..12 supervised, B (key 2) 11..13, C (key 1) 20..21,
    // D (key 1) 11: ids 0..3, nodes 0..8 in that order.  The output list is
    // A, D, B, C (D is newer than B at the same start); byte 11 lists D, B, A.
    void SetUp() override {
        RegistryTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(register_mem_out(1, 10, 3, 1, fa, 1, 100, 0), 0);
        ASSERT_EQ(register_mem_out(2, 11, 3, 1, nullptr, 0, 0, 0), 0);
        ASSERT_EQ(register_mem_out(1, 20, 2, 1, nullptr, 1, 0, 0), 0);
        ASSERT_EQ(register_mem_out(1, 11, 1, 1, nullptr, 0, 0, 0), 0);
        ASSERT_EQ(out_ids(), (std::vector<int>{0, 3, 1, 2}));
        ASSERT_EQ(byte_ids(11), (std::vector<int>{3, 1, 0}));
    }
    uint8_t fa[3] = {0xF0, 0xF1, 0xF2};
};

}  // namespace

TEST_F(Unregister, RemovesEveryRangeOfTheKeyAndOnlyTheirNodes) {
    std::vector<OutByteCtl> ctl_before(mem->out_ctl, mem->out_ctl + BUSXCHG_OUT_MEM_SIZE);
    Snapshot before(mem);

    unregister_mem_out(1);

    EXPECT_EQ(out_ids(), (std::vector<int>{1}));
    EXPECT_EQ(byte_ids(10), std::vector<int>{});
    for (int n : {11, 12, 13}) EXPECT_EQ(byte_ids(n), (std::vector<int>{1})) << n;
    EXPECT_EQ(byte_ids(20), std::vector<int>{});
    EXPECT_EQ(byte_ids(21), std::vector<int>{});

    // Removed in list order A, D, C, each pushed at the front.
    EXPECT_EQ(free_ranges(5), (std::vector<int>{2, 3, 0, 4, 5}));
    // Nodes byte by byte: A's 0, 1, 2, then D's 8, then C's 6, 7.
    EXPECT_EQ(free_nodes(7), (std::vector<int>{7, 6, 8, 2, 1, 0, 9}));

    // Bytes keep data, time-out, fallback and time stamp.
    EXPECT_TRUE(before.same(offsetof(ProtoMem, output_mem), BUSXCHG_OUT_MEM_SIZE + BUSXCHG_STATUS_MEM_SIZE + 4));
    EXPECT_EQ(mem->supervision_active, 1);
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
        const OutByteCtl &a = mem->out_ctl[n], &b = ctl_before[n];
        ASSERT_TRUE(a.fallback == b.fallback && a.timeout_ms == b.timeout_ms && a.update_ms == b.update_ms) << n;
    }
    EXPECT_EQ(mem->out_ctl[10].timeout_ms, 100);
    EXPECT_EQ(mem->out_ctl[10].fallback, 0xF0);

    // A freed descriptor keeps its words until it is handed out again.
    const MemRange &a = mem->range_pool[0];
    EXPECT_EQ(a.start, 10);
    EXPECT_EQ(a.end, 12);
    EXPECT_EQ(a.owner_key, 1);
    EXPECT_EQ(protoGetRangeUserBuf(0), fa);
}

TEST_F(Unregister, NextRegistrationsReuseTheLastRemovedFirst) {
    unregister_mem_out(1);
    ASSERT_EQ(register_mem_out(5, 30, 2, 1, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(mem->range_pool[2].start, 30);
    EXPECT_EQ(mem->out_ctl[30].range_list, busxchg::seg::node_off(7));
    EXPECT_EQ(mem->out_ctl[31].range_list, busxchg::seg::node_off(6));
    ASSERT_EQ(register_mem_in(5, 0, 1), 0);
    EXPECT_EQ(mem->range_pool[3].start, 0);
    EXPECT_EQ(next_free_id(), 0);
    EXPECT_EQ(out_ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(in_ids(), (std::vector<int>{3}));
}

TEST_F(Unregister, KeepsRangesBeforeAndAfterARemovedOne) {
    unregister_mem_out(2);  // B, between D and C
    EXPECT_EQ(out_ids(), (std::vector<int>{0, 3, 2}));
    EXPECT_EQ(byte_ids(11), (std::vector<int>{3, 0}));
    EXPECT_EQ(byte_ids(12), (std::vector<int>{0}));
    EXPECT_EQ(byte_ids(13), std::vector<int>{});
    EXPECT_EQ(free_ranges(2), (std::vector<int>{1, 4}));
    EXPECT_EQ(free_nodes(4), (std::vector<int>{5, 4, 3, 9}));
}

TEST_F(Unregister, UnknownKeyChangesNothing) {
    Snapshot before(mem);
    unregister_mem_out(3);
    unregister_mem_out(-1);
    EXPECT_EQ(before.first_change(), -1);
}

TEST_F(Unregister, InputRangesStay) {
    ASSERT_EQ(register_mem_in(1, 10, 3), 0);
    unregister_mem_out(1);
    EXPECT_EQ(in_ids(), (std::vector<int>{4}));
    EXPECT_EQ(mem->range_pool[4].owner_key, 1);
}
