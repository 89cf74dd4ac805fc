// Segment creation, attachment and clearing.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/sysv_shm.h"

using namespace bxtest;

namespace {

// Looks the segment up without creating it. shmget accepts a size up to the real one, so callers
// compare shm_segsz for the exact size. If the segment is missing, the test is marked failed and a
// zeroed record comes back; ASSERT cannot be used in a function that returns a value.
shmid_ds segment_info(int key, int size) {
    shmid_ds info{};
    int id = shmget(key, static_cast<size_t>(size), 0666);
    EXPECT_GE(id, 0) << "segment 0x" << std::hex << key << " missing";
    if (id >= 0) shmctl(id, IPC_STAT, &info);
    return info;
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

TEST(Segments, InitCreatesTableAndEveryProtocolMemoryWithMode0666) {
    set_fieldbus_num(3);
    std::string out = capture_stdout([] { EXPECT_EQ(protoDataExchgInit(), 0); });
    EXPECT_EQ(out, "");
    shmid_ds t = segment_info(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE);
    EXPECT_EQ(t.shm_segsz, 24584u);
    // System V segments ignore the umask, so the mode must match exactly.
    EXPECT_EQ(busxchg::perm_bits(t.shm_perm), 0666u);
    for (int i = 0; i < 3; ++i) {
        shmid_ds m = segment_info(BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE);
        EXPECT_EQ(m.shm_segsz, 307736u);
        EXPECT_EQ(busxchg::perm_bits(m.shm_perm), 0666u);
    }
    // Without IPC_CREAT the lookup fails for an absent key, which shows that no fourth memory was
    // made.
    EXPECT_LT(shmget(BUSXCHG_MEM_KEY_BASE + 3, BUSXCHG_MEM_SIZE, 0666), 0);
    EXPECT_EQ(gProtoExchgTablePtr->fieldbus_num, 3);
    EXPECT_EQ(gProtoExchgTablePtr->max_entry, 1024);
}

TEST(Segments, ClearedMemoryHasEmptyListsAndPoolsInOrder) {
    system_up(2);
    ASSERT_EQ(protoMemInit(1), 0);
    ProtoMem *mem = mem_of(1);
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(all_zero(protoOutputMemGet(1), BUSXCHG_OUT_MEM_SIZE));
    EXPECT_EQ(mem->out_range_head, 0u);
    EXPECT_EQ(mem->in_range_head, 0u);
    EXPECT_EQ(mem->ranges_ready, 0);
    EXPECT_EQ(mem->supervision_active, 0);
    // Links are offsets from the start of the segment, so they hold at whatever address a process
    // attaches it.
    EXPECT_EQ(mem->free_range_head, offsetof(ProtoMem, range_pool));
    for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) {
        EXPECT_EQ(mem->range_pool[k].range_id, k);
        // Descriptor k links to k + 1, 40 bytes further on, so descriptor 0 holds the pool offset
        // + 40. The last one holds 0, which ends the list.
        uint32_t want = k + 1 < BUSXCHG_MAX_RANGES ? offsetof(ProtoMem, range_pool) + 40u * (k + 1) : 0;
        ASSERT_EQ(mem->range_pool[k].link, want) << "descriptor " << k;
    }
    EXPECT_EQ(mem->free_link_head, offsetof(ProtoMem, node_pool));
    for (int j = 0; j < BUSXCHG_MAX_NODES; ++j) {
        // The node pool is chained the same way in steps of 8 bytes.
        uint32_t want = j + 1 < BUSXCHG_MAX_NODES ? offsetof(ProtoMem, node_pool) + 8u * (j + 1) : 0;
        ASSERT_EQ(mem->node_pool[j].next, want) << "node " << j;
        ASSERT_EQ(mem->node_pool[j].range, 0u);
    }
}

TEST(Segments, SecondInitFindsSegmentsSilentlyAndClearsMemoriesButNotEntries) {
    system_up(2);
    gProtoExchgTablePtr->entries[5].tag = 0x77;
    // Unlike the entry tag, this count must be reset: the second init puts it back to 1024.
    gProtoExchgTablePtr->max_entry = 6;
    // One byte near the start and the very last one show that the clearing reaches the end of the
    // output memory.
    protoOutputMemGet(0)[10] = 1;
    protoOutputMemGet(1)[4095] = 2;
    std::string out = capture_stdout([] { EXPECT_EQ(protoDataExchgInit(), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(protoOutputMemGet(0)[10], 0);
    EXPECT_EQ(protoOutputMemGet(1)[4095], 0);
    EXPECT_EQ(gProtoExchgTablePtr->entries[5].tag, 0x77);
    EXPECT_EQ(gProtoExchgTablePtr->max_entry, 1024);
}

TEST(Segments, ProtoMemInitAfterAttachOnlyClearsOwnMemory) {
    system_up(3);
    // Marks in a foreign memory and in the own one tell clearing by index from clearing everything
    // that is attached.
    protoOutputMemGet(0)[1] = 9;
    protoOutputMemGet(2)[1] = 9;
    ASSERT_EQ(protoMemInit(2), 0);
    EXPECT_EQ(gMyProtocolIndex, 2);
    EXPECT_EQ(protoOutputMemGet(0)[1], 9);
    EXPECT_EQ(protoOutputMemGet(2)[1], 0);
}

TEST(Segments, ProtoMemInitWithoutLoaderFailsWithMessage) {
    std::string out = capture_stdout([] { EXPECT_EQ(protoMemInit(0), -1); });
    // Two lines are expected: the segment lookup reports the system error, then protoMemInit
    // reports which step failed.
    EXPECT_EQ(out, "shareMemGet(155) ERROR: No such file or directory\n"
                   "protoMemInit() FAILED gProtoExchgTable!\n");
}

TEST(Segments, ProtoMemInitStopsAtMissingProtocolMemory) {
    // A table says 3 protocols but only two memories exist.
    loader_in_child(2);
    // The loader ran in a child, so the library in this process has attached nothing yet. This
    // mapping is the test's own and does not set gProtoExchgTablePtr.
    auto *table = static_cast<ProtoExchgTable *>(
        shmat(shmget(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, 0666), nullptr, 0));
    // Indexes 0 and 1 attach and index 2 fails, which is the index the message below names.
    table->fieldbus_num = 3;
    protoOutputMemGet(0)[3] = 1;
    std::string out = capture_stdout([] { EXPECT_EQ(protoMemInit(0), -1); });
    EXPECT_EQ(out, "shareMemGet(155) ERROR: No such file or directory\n"
                   "protoMemInit() FAILED! protocol_index=0x2\n");
    // Clearing has to wait until the attach loop has succeeded, or a failed start would wipe data
    // others may be using.
    EXPECT_EQ(protoOutputMemGet(0)[3], 1) << "nothing may be cleared after a failed attach";
    // The table stays attached: a second call only clears the own memory.
    out = capture_stdout([] { EXPECT_EQ(protoMemInit(0), 0); });
    // Empty output shows that the missing memory 2 is not looked up again.
    EXPECT_EQ(out, "");
    EXPECT_EQ(protoOutputMemGet(0)[3], 0);
}

TEST(Segments, ProtoMemInitRefusesIndexOutsidePoolOrNotAttached) {
    system_up(2);
    ASSERT_EQ(protoMemInit(1), 0);
    protoOutputMemGet(1)[0] = 5;
    // Valid slots are 0..5, so 6 is the first index past them.
    for (int bad : {-1, 6, 100}) {
        EXPECT_EQ(protoMemInit(bad), -1) << bad;
        // The global index may change only when the call succeeds.
        EXPECT_EQ(gMyProtocolIndex, 1);
    }
    // Index 4 lies beyond fieldbus_num: its slot stays null, nothing cleared.
    EXPECT_EQ(protoMemInit(4), -1);
    EXPECT_EQ(protoOutputMemGet(1)[0], 5);
}

TEST(Segments, OutputMemGetRejectsLargeIndexAndReportsMissingSegment) {
    EXPECT_EQ(protoOutputMemGet(6), nullptr);
    // -1 turns into the largest unsigned value, so the upper bound check alone rejects it.
    EXPECT_EQ(protoOutputMemGet(static_cast<unsigned>(-1)), nullptr);
    // Index 3 is within the slots, so it gets as far as the lookup and fails there with a message.
    std::string out = capture_stdout([] { EXPECT_EQ(protoOutputMemGet(3), nullptr); });
    EXPECT_EQ(out, "shareMemGet(155) ERROR: No such file or directory\n");
}

TEST(Segments, OutputMemGetAttachesWithoutClearing) {
    loader_in_child(2);
    auto *mem = static_cast<uint8_t *>(shmat(shmget(BUSXCHG_MEM_KEY_BASE + 1, BUSXCHG_MEM_SIZE, 0666), nullptr, 0));
    // The output memory begins 0x1000 bytes into the segment, so this is output byte 7.
    mem[0x1000 + 7] = 0x42;
    uint8_t *out = protoOutputMemGet(1);  // this process never attached
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[7], 0x42);
    // Fetching one protocol's memory must not attach the table as a side effect.
    EXPECT_EQ(gProtoExchgTablePtr, nullptr);
}

TEST(Segments, InitWithMoreThanSixProtocolsStaysWithinTheTable) {
    set_fieldbus_num(9);
    EXPECT_EQ(protoDataExchgInit(), 0);
    // The table keeps the configured 9, while memories are made just for indexes 0..5, as the two
    // lookups below show.
    EXPECT_EQ(gProtoExchgTablePtr->fieldbus_num, 9);
    EXPECT_LT(shmget(BUSXCHG_MEM_KEY_BASE + 6, BUSXCHG_MEM_SIZE, 0666), 0);
    EXPECT_GE(shmget(BUSXCHG_MEM_KEY_BASE + 5, BUSXCHG_MEM_SIZE, 0666), 0);
}

TEST(Segments, InitFailsWhenTableCannotBeAttached) {
    // A segment with the table's key but the wrong size cannot be attached.
    ASSERT_GE(shmget(BUSXCHG_TABLE_KEY, 100, IPC_CREAT | 0666), 0);
    std::string out = capture_stdout([] { EXPECT_EQ(protoDataExchgInit(), -1); });
    // shmget refuses with EINVAL when the requested size is larger than the existing segment.
    EXPECT_EQ(out, "shareMemGet(155) ERROR: Invalid argument\n");
    // The pointer has to stay null, since a later call would otherwise take the table as attached.
    EXPECT_EQ(gProtoExchgTablePtr, nullptr);
}
