// Registering input and output ranges: descriptor words, sorted lists,
// per-byte links, time-outs and fallbacks.
#include <climits>

#include "registry_fixture.h"

using namespace bxtest;
using busxchg::seg::node_off;
using busxchg::seg::range_off;

using Registry = RegistryTest;

TEST_F(Registry, OutputRangeTakesFirstDescriptorAndOneNodePerByteInAscendingOrder) {
    uint8_t buf[8] = {};
    clock_reset_reads();
    ASSERT_EQ(register_mem_out(0x55, 100, 8, BUSXCHG_NOTIFY_ALWAYS, buf, 0, 0, 0x1234), 0);
    // Time-out 0 needs no time stamp, so the clock is left alone.
    EXPECT_EQ(clock_reads(), 0u);

    const MemRange &r = mem->range_pool[0];
    EXPECT_EQ(r.range_id, 0);
    EXPECT_EQ(r.start, 100);
    EXPECT_EQ(r.end, 107);
    EXPECT_EQ(r.owner_key, 0x55);
    EXPECT_EQ(r.notify_mode, BUSXCHG_NOTIFY_ALWAYS);
    // The shared word keeps the low 32 bits of the address, while protoGetRangeUserBuf below must
    // still give back the full pointer.
    EXPECT_EQ(r.user_buf, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf)));
    EXPECT_EQ(r.private_data, 0x1234);
    EXPECT_EQ(r.state, 0u);
    EXPECT_EQ(r.last_notify_ms, 0);
    // While free, this descriptor linked to descriptor 1. That link has to be cut, because 0 marks
    // the end of the output list.
    EXPECT_EQ(r.link, 0u);
    EXPECT_EQ(protoGetRangeUserBuf(0), buf);
    EXPECT_EQ(mem->out_range_head, range_off(0));
    EXPECT_EQ(mem->free_range_head, range_off(1));
    EXPECT_EQ(mem->in_range_head, 0u);

    // Byte 100 + i gets node i, and next is 0 because no other range covers the byte.
    for (int i = 0; i < 8; ++i) {
        const OutByteCtl &ctl = mem->out_ctl[100 + i];
        ASSERT_EQ(ctl.range_list, node_off(i)) << "byte " << 100 + i;
        EXPECT_EQ(mem->node_pool[i].range, range_off(0));
        EXPECT_EQ(mem->node_pool[i].next, 0u);
        EXPECT_EQ(ctl.timeout_ms, 0);
    }
    // The neighbours on both sides catch a loop that runs one byte too far.
    EXPECT_EQ(mem->out_ctl[99].range_list, 0u);
    EXPECT_EQ(mem->out_ctl[108].range_list, 0u);
    EXPECT_EQ(mem->free_link_head, node_off(8));
    EXPECT_EQ(mem->supervision_active, 0);
    EXPECT_EQ(mem->ranges_ready, 0);
}

TEST_F(Registry, ListsAreSortedByStartWithNewerBeforeEqualStarts) {
    for (int start : {5, 2, 5, 3}) ASSERT_EQ(register_mem_out(1, start, 1, 1, nullptr, 0, 0, 0), 0);
    // An empty range may start at 4096, one past the last output byte.
    ASSERT_EQ(register_mem_out(1, 4096, 0, 1, nullptr, 0, 0, 0), 0);
    // Starts by id are 5, 2, 5, 3, 4096. Id 2 comes before id 0 because a new range goes in front
    // of those with the same start.
    EXPECT_EQ(out_ids(), (std::vector<int>{1, 3, 2, 0, 4}));

    // Input starts compare signed, so a negative address sorts first.
    for (int start : {5, 2, 5, -10}) ASSERT_EQ(register_mem_in(2, start, 1), 0);
    // Both kinds draw from one descriptor pool, so the input ids go on at 5. Starts 5, 2, 5, -10
    // belong to ids 5 to 8.
    EXPECT_EQ(in_ids(), (std::vector<int>{8, 6, 7, 5}));
    EXPECT_EQ(out_ids(), (std::vector<int>{1, 3, 2, 0, 4}));
}

TEST_F(Registry, InputRangeRecordsOnlyItsSpan) {
    Snapshot before(mem);
    // Input ranges are not bound to the 4096 output bytes, so 70000 is accepted and the end is
    // 70000 + 16 - 1 = 70015.
    ASSERT_EQ(register_mem_in(9, 70000, 16), 0);
    // start + len would overflow int here, yet the stored end has to be INT_MAX.
    ASSERT_EQ(register_mem_in(9, INT_MAX, 1), 0);
    ASSERT_EQ(register_mem_in(9, 3, 0), 0);
    const MemRange &r = mem->range_pool[0];
    EXPECT_EQ(r.start, 70000);
    EXPECT_EQ(r.end, 70015);
    EXPECT_EQ(r.owner_key, 9);
    EXPECT_EQ(mem->range_pool[1].end, INT_MAX);
    EXPECT_EQ(mem->range_pool[2].end, 2);
    EXPECT_EQ(in_ids(), (std::vector<int>{2, 0, 1}));
    // Only the descriptors and the list heads changed: no node was taken and
    // no output byte or byte record touched.
    EXPECT_TRUE(before.same(0, offsetof(ProtoMem, out_range_head) + 4));
    // The span is 8 bytes per node plus the 4-byte head of the free node list. The bytes between
    // the two compared spans hold what registering may change.
    EXPECT_TRUE(before.same(offsetof(ProtoMem, free_link_head), BUSXCHG_MAX_NODES * 8 + 4));
}

TEST_F(Registry, ReusedDescriptorStartsCleanExceptItsId) {
    int buf = 0;
    ASSERT_EQ(register_mem_out(4, 0, 1, BUSXCHG_NOTIFY_PERIODIC, &buf, 0, 0, 77), 0);
    // Leftovers are planted by hand, since a freed descriptor keeps its words until its next use.
    mem->range_pool[0].state = BUSXCHG_STATE_HIT | BUSXCHG_STATE_QUEUED;  // as a writer leaves it
    mem->range_pool[0].last_notify_ms = 5555;
    unregister_mem_out(4);
    ASSERT_EQ(next_free_id(), 0);

    // An input registration passes no mode, buffer or private data, so stale values would survive
    // unless the words are cleared.
    ASSERT_EQ(register_mem_in(5, 40, 2), 0);
    const MemRange &r = mem->range_pool[0];
    EXPECT_EQ(r.range_id, 0);
    EXPECT_EQ(r.notify_mode, 0);
    EXPECT_EQ(r.user_buf, 0u);
    EXPECT_EQ(r.private_data, 0);
    EXPECT_EQ(r.state, 0u);
    EXPECT_EQ(r.last_notify_ms, 0);
    // The full pointer needs clearing as well as the 32-bit word.
    EXPECT_EQ(protoGetRangeUserBuf(0), nullptr);
}

TEST_F(Registry, TimeoutSupervisesEveryByteFromOneClockReading) {
    uint8_t fb[4] = {0x11, 0x22, 0x33, 0x44};
    // A negative time checks that the stamp is stored signed and that no value below 0 means
    // "unset".
    clock_set(-5);
    clock_reset_reads();
    ASSERT_EQ(register_mem_out(1, 200, 4, 1, fb, 0, 50, 0), 0);
    // One reading for 4 bytes gives them the same stamp, so their time-outs run from the same
    // moment.
    EXPECT_EQ(clock_reads(), 1u);
    EXPECT_EQ(mem->supervision_active, 1);
    for (int i = 0; i < 4; ++i) {
        const OutByteCtl &ctl = mem->out_ctl[200 + i];
        EXPECT_EQ(ctl.timeout_ms, 50);
        EXPECT_EQ(ctl.fallback, fb[i]);
        EXPECT_EQ(ctl.update_ms, -5);
    }
    EXPECT_EQ(mem->out_ctl[199].timeout_ms, 0);
    EXPECT_EQ(mem->out_ctl[204].timeout_ms, 0);
    EXPECT_EQ(mem->out_ctl[204].update_ms, 0);
}

TEST_F(Registry, EmptyRangeIsListedButLinksNoByteNorSwitchesSupervisionOn) {
    uint8_t fb[1] = {0x99};
    Snapshot before(mem);
    clock_reset_reads();
    ASSERT_EQ(register_mem_out(3, 4096, 0, 1, fb, 1, 100, 0), 0);
    ASSERT_EQ(register_mem_out(3, 0, 0, 1, fb, 1, 100, 0), 0);
    // Each call reads the clock once because its time-out is not 0, although there is no byte to
    // stamp.
    EXPECT_EQ(clock_reads(), 2u);
    EXPECT_EQ(out_ids(), (std::vector<int>{1, 0}));
    EXPECT_EQ(mem->range_pool[0].start, 4096);
    // The end is start + len - 1, so an empty range ends one below its start: 4095 here and -1 for
    // start 0.
    EXPECT_EQ(mem->range_pool[0].end, 4095);
    EXPECT_EQ(mem->range_pool[1].end, -1);
    EXPECT_EQ(mem->supervision_active, 0);
    // Output memory, byte records and the node pool are as they were.
    EXPECT_TRUE(before.same(0, offsetof(ProtoMem, out_range_head)));
    EXPECT_TRUE(before.same(offsetof(ProtoMem, free_link_head), BUSXCHG_MAX_NODES * 8 + 4));
}

TEST_F(Registry, ByteTakesTheNewestRegistrationsTimeoutAndFallback) {
    uint8_t fa[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    uint8_t fb[4] = {0xB0, 0xB1, 0xB2, 0xB3};
    ASSERT_EQ(register_mem_out(1, 10, 4, 1, fa, 0, 100, 0), 0);  // bytes 10..13, id 0
    // The clock started at 1000, so the second range stamps its bytes with 1007.
    clock_advance(7);
    ASSERT_EQ(register_mem_out(2, 12, 4, 1, fb, 0, 200, 0), 0);  // bytes 12..15, id 1

    EXPECT_EQ(byte_ids(11), (std::vector<int>{0}));
    EXPECT_EQ(byte_ids(12), (std::vector<int>{1, 0}));
    EXPECT_EQ(byte_ids(13), (std::vector<int>{1, 0}));
    EXPECT_EQ(byte_ids(14), (std::vector<int>{1}));
    EXPECT_EQ(mem->out_ctl[11].timeout_ms, 100);
    EXPECT_EQ(mem->out_ctl[11].fallback, 0xA1);
    EXPECT_EQ(mem->out_ctl[11].update_ms, 1000);
    EXPECT_EQ(mem->out_ctl[13].timeout_ms, 200);
    // Fallbacks are indexed from the start of the range: byte 13 is offset 1 in the second range,
    // giving fb[1].
    EXPECT_EQ(mem->out_ctl[13].fallback, 0xB1);
    EXPECT_EQ(mem->out_ctl[13].update_ms, 1007);

    // Time-out 0 over supervised bytes switches them off but keeps their time
    // stamps, and supervision_active stays on.
    clock_advance(50);
    clock_reset_reads();
    // Byte 11 was supervised by the first range and byte 12 by the second, so both stamps, 1000
    // and 1007, can be checked below.
    ASSERT_EQ(register_mem_out(3, 11, 2, 1, fb, 0, 0, 0), 0);  // bytes 11..12, id 2
    EXPECT_EQ(clock_reads(), 0u);
    EXPECT_EQ(byte_ids(12), (std::vector<int>{2, 1, 0}));
    for (int n : {11, 12}) {
        EXPECT_EQ(mem->out_ctl[n].timeout_ms, 0) << n;
        // A buffer was passed, but with time-out 0 the fallback becomes 0 and not fb's value.
        EXPECT_EQ(mem->out_ctl[n].fallback, 0) << n;
    }
    EXPECT_EQ(mem->out_ctl[11].update_ms, 1000);
    EXPECT_EQ(mem->out_ctl[12].update_ms, 1007);
    EXPECT_EQ(mem->out_ctl[13].timeout_ms, 200);
    // Byte 13 is still supervised, so the flag has to stay on.
    EXPECT_EQ(mem->supervision_active, 1);
}
