// protoMemAttach: the attachment of a tool that writes as a protocol of a
// running system, without clearing anything.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

TEST(ProtoMemAttach, ActsAsTheProtocolForInputWritesAndClearsNothing) {
    loader_in_child(2);
    Child owner = spawn([] {
        // The owner of protocol 0 registers a range and leaves it behind.
        if (protoMemInit(0) != 0) return 1;
        uint8_t init[2] = {0x5a, 0xa5};
        return register_mem_out(7, 10, 2, BUSXCHG_NOTIFY_ALWAYS, init, 1, 0, 0) == 0 ? 0 : 2;
    });
    ASSERT_EQ(wait_child(owner), 0);
    ProtoMem *own = mem_of(0);
    ASSERT_NE(own, nullptr);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(own), reinterpret_cast<uint8_t *>(own) + sizeof *own);

    ASSERT_EQ(protoMemAttach(0), 0);
    EXPECT_EQ(gMyProtocolIndex, 0);
    ASSERT_NE(gProtoExchgTablePtr, nullptr);
    EXPECT_EQ(std::memcmp(before.data(), own, sizeof *own), 0) << "the own protocol memory was changed";

    load_table({{0x1, 0, 0, 1, 0, 2}});
    uint8_t data[2] = {0x12, 0x34};
    ASSERT_EQ(inputMemWrite(0, 2, data), 0);
    EXPECT_EQ(mem_of(1)->output_mem[0], 0x12);
    EXPECT_EQ(mem_of(1)->output_mem[1], 0x34);
    EXPECT_EQ(std::memcmp(before.data(), own, sizeof *own), 0);
}

TEST(ProtoMemAttach, RefusesBadIndexesAndMissingSegmentsWithErrno) {
    struct Case {
        int fieldbus_num;  // -1: no system yet (the cases share one namespace)
        int index;
        int error;
    };
    const Case cases[] = {
        {-1, 0, ENOENT}, {2, -1, EINVAL}, {2, 6, EINVAL}, {2, 2, EINVAL}, {0, 0, EINVAL},
    };
    for (const Case &c : cases) {
        Child child = spawn([&] {
            if (c.fieldbus_num >= 0) loader_in_child(c.fieldbus_num);
            errno = 0;
            if (protoMemAttach(c.index) != -1) return 1;
            if (errno != c.error) return 2;
            // Nothing was stored.
            if (gProtoExchgTablePtr != nullptr || gMyProtocolIndex != 0) return 3;
            return 0;
        });
        EXPECT_EQ(wait_child(child), 0) << "fieldbus_num " << c.fieldbus_num << ", index " << c.index;
    }
}

TEST(ProtoMemAttach, AMissingProtocolMemoryGivesEnoentAndAttachesNothing) {
    loader_in_child(2);
    ASSERT_NE(mem_of(0), nullptr);
    ProtoExchgTable *table = gProtoExchgTablePtr;
    ASSERT_EQ(table, nullptr);
    // The table names a third protocol whose memory was never created.
    Child widen = spawn([] {
        if (protoMemAttach(0) != 0) return 1;
        gProtoExchgTablePtr->fieldbus_num = 3;
        return 0;
    });
    ASSERT_EQ(wait_child(widen), 0);
    errno = 0;
    EXPECT_EQ(protoMemAttach(1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gProtoExchgTablePtr, nullptr);
    EXPECT_EQ(gMyProtocolIndex, 0);
}

}  // namespace
