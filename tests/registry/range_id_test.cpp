// register_mem_out_id: the id it returns names the range it registered, in
// pool order, reused ids included; a refusal returns -1 with the errno of
// register_mem_out and changes nothing.
#include <cerrno>
#include <functional>

#include "registry_fixture.h"

using namespace bxtest;

namespace {

using RangeId = RegistryTest;

// The id names the descriptor holding the registration, and the range's
// list and byte links name that id too.
TEST_F(RangeId, ReturnsTheIdOfTheRangeItRegistered) {
    uint8_t fb[4] = {9, 8, 7, 6};
    const struct {
        int key, start, len, mode, timeout_ms, private_data;
        void *buf;
    } ranges[] = {
        {1, 100, 4, BUSXCHG_NOTIFY_CHANGED, 0, 11, nullptr},
        {2, 0, 2, BUSXCHG_NOTIFY_ALWAYS, 50, 22, fb},
        {1, 4095, 1, BUSXCHG_NOTIFY_PERIODIC, 0, 33, fb},
        {3, 4096, 0, BUSXCHG_NOTIFY_CHANGED, 0, 44, nullptr},
    };
    std::vector<int> ids;
    for (const auto &r : ranges) {
        int expected = next_free_id();
        int id = register_mem_out_id(r.key, r.start, r.len, r.mode, r.buf, BUSXCHG_INIT_NONE, r.timeout_ms,
                                     r.private_data);
        ASSERT_EQ(id, expected) << "range at " << r.start;
        MemRange *range = protoGetMemRange(id);
        ASSERT_NE(range, nullptr);
        EXPECT_EQ(range->start, r.start);
        EXPECT_EQ(range->end, r.start + r.len - 1);
        EXPECT_EQ(range->owner_key, r.key);
        EXPECT_EQ(range->notify_mode, r.mode);
        EXPECT_EQ(protoGetRangePrivateData(id), r.private_data);
        EXPECT_EQ(protoGetRangeUserBuf(id), r.buf);
        if (r.len > 0) {
            EXPECT_EQ(byte_ids(r.start).front(), id);
            EXPECT_EQ(mem->out_ctl[r.start].timeout_ms, r.timeout_ms);
        }
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(out_ids(), (std::vector<int>{1, 0, 2, 3}));  // sorted by start

    // Freed descriptors go back to the front of the free list: the next
    // registrations get them, and the ids say so.
    unregister_mem_out(1);
    int reused = next_free_id();
    ASSERT_TRUE(reused == 0 || reused == 2) << reused;
    EXPECT_EQ(register_mem_out_id(5, 10, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 55), reused);
    EXPECT_EQ(protoGetRangePrivateData(reused), 55);
    EXPECT_EQ(register_mem_out_id(5, 11, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 56), 2 - reused);
    EXPECT_EQ(register_mem_out_id(5, 12, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 57), 4);
}

// register_mem_out itself keeps returning 0 next to the new call.
TEST_F(RangeId, MixesWithRegisterMemOut) {
    ASSERT_EQ(register_mem_out(1, 0, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(register_mem_out_id(1, 1, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0), 1);
    ASSERT_EQ(register_mem_out(1, 2, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(register_mem_out_id(1, 3, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0), 3);
}

TEST_F(RangeId, RefusalsReturnMinusOneWithTheirErrnoAndChangeNothing) {
    uint8_t buf[4] = {};
    const struct {
        const char *name;
        std::function<void()> arrange;
        int start, len, timeout_ms;
        void *buf;
        int error;
    } cases[] = {
        {"negative start", [] {}, -1, 2, 0, nullptr, EINVAL},
        {"past the output memory", [] {}, 4095, 2, 0, nullptr, EINVAL},
        {"negative length", [] {}, 0, -1, 0, buf, EINVAL},
        {"time-out without a buffer", [] {}, 0, 2, 100, nullptr, EINVAL},
        {"too few free nodes",
         [] {
             ASSERT_EQ(register_mem_out(9, 0, 4096, 2, nullptr, 0, 0, 0), 0);
             ASSERT_EQ(register_mem_out(9, 0, 4095, 2, nullptr, 0, 0, 0), 0);
         },
         0, 2, 0, nullptr, ENOSPC},
        {"every descriptor in use",
         [] {
             while (register_mem_in(1, 0, 1) == 0) {
             }
         },
         0, 1, 0, nullptr, ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(protoMemInit(kOwn), 0);
        c.arrange();
        if (HasFatalFailure()) return;
        Snapshot before(mem);
        errno = 0;
        EXPECT_EQ(register_mem_out_id(7, c.start, c.len, BUSXCHG_NOTIFY_CHANGED, c.buf, BUSXCHG_INIT_FROM_BUF,
                                      c.timeout_ms, 1),
                  -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(before.first_change(), -1) << "first changed byte of the protocol memory";
    }
}

// Without an own protocol memory there is nothing to register into.
TEST(RangeIdUnattached, RefusedWithEinval) {
    clock_set(1000);
    loader_in_child(2);
    errno = 0;
    EXPECT_EQ(register_mem_out_id(1, 0, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
