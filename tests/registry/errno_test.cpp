// The errno values of the registry family, one row per way to fail.
#include <cerrno>
#include <functional>

#include "registry_fixture.h"

using namespace bxtest;

namespace {

class RegistryErrno : public RegistryTest {};

// The rows share one memory and run in order: the nodes used up by one row and the descriptors
// used up by the next stay taken for those that follow.
TEST_F(RegistryErrno, EachFailureSetsItsValue) {
    uint8_t buf[4] = {};
    int dummy = 0;
    const struct {
        const char *name;
        std::function<bool()> fails;  // true when the call reported failure
        int error;
    } cases[] = {
        {"register_mem_in with a negative len", [] { return register_mem_in(1, 0, -1) == -1; }, EINVAL},
        {"register_mem_out with a negative start", [] { return register_mem_out(1, -1, 2, 2, nullptr, 0, 0, 0) == -1; },
         EINVAL},
        {"register_mem_out past the output memory",
         [] { return register_mem_out(1, 4095, 2, 2, nullptr, 0, 0, 0) == -1; }, EINVAL},
        {"register_mem_out with a time-out and no buffer",
         [] { return register_mem_out(1, 0, 2, 2, nullptr, 0, 100, 0) == -1; }, EINVAL},
        {"register_mem_out with more bytes than free nodes",
         [&] {
             // Each byte of an output range takes a node, so two ranges of 4096 bytes take 8192
             // and the third call finds none for its single byte. Returning false here reports a
             // set-up that failed too early.
             for (int i = 0; i < 2; ++i)
                 if (register_mem_out(9, 0, 4096, 2, nullptr, 0, 0, 0) != 0) return false;
             return register_mem_out(1, 0, 1, 2, buf, 0, 0, 0) == -1;
         },
         ENOSPC},
        {"register_mem_in with every descriptor in use",
         [] {
             // Input ranges take a descriptor but no node, so this still works with the nodes
             // gone. The loop stops at the first refusal, whose errno the row checks; taken > 0
             // shows that it was not refused from the start.
             int taken = 0;
             while (register_mem_in(1, 0, 1) == 0) ++taken;
             return taken > 0 && taken <= BUSXCHG_MAX_RANGES;
         },
         ENOSPC},
        {"register_mem_out with every descriptor in use", [] { return register_mem_out(1, 0, 0, 2, nullptr, 0, 0, 0) == -1; },
         ENOSPC},
        {"get_output_range of a memory not attached", [] { return get_output_range(5) == nullptr; }, EINVAL},
        {"get_input_range of an index outside 0..5", [] { return get_input_range(6) == nullptr; }, EINVAL},
        {"protoNextMemRange of an address that is no descriptor",
         [&] { return protoNextMemRange(reinterpret_cast<MemRange *>(&dummy)) == nullptr; }, EINVAL},
        {"protoGetMemRange outside 0..4095", [] { return protoGetMemRange(4096) == nullptr; }, EINVAL},
        {"protoGetRangeUserBuf outside 0..4095", [] { return protoGetRangeUserBuf(-1) == nullptr; }, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A successful call need not reset errno, so without this an EINVAL left by the row before
        // could pass for this row's own.
        errno = 0;
        // Stops at the first row that does not fail as planned, since later rows build on its
        // state.
        ASSERT_TRUE(c.fails());
        EXPECT_EQ(errno, c.error);
    }
}

TEST_F(RegistryErrno, WithoutAnOwnProtocolMemoryEveryRegistrationIsEinval) {
    gMyProtocolIndex = 4;  // not attached in this system of two memories
    errno = 0;
    EXPECT_EQ(register_mem_in(1, 0, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(register_mem_out(1, 0, 1, 2, nullptr, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(protoGetMemRange(0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The index is a global that outlives the calls above. They use EXPECT, so a failed check does
    // not skip this line.
    gMyProtocolIndex = kOwn;
}

TEST_F(RegistryErrno, AnEmptyListOrTheEndOfOneLeavesErrnoAlone) {
    // A value that is neither 0 nor an expected error, so that both setting errno and clearing it
    // would show.
    errno = 1234;
    EXPECT_EQ(get_output_range(kOwn), nullptr);
    EXPECT_EQ(get_input_range(kOwn), nullptr);
    ASSERT_EQ(register_mem_out(1, 0, 1, 2, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(protoNextMemRange(get_output_range(kOwn)), nullptr);
    // Descriptor 0 was registered with a null buffer, so null is its stored value here and no
    // error.
    EXPECT_EQ(protoGetRangeUserBuf(0), nullptr);
    EXPECT_EQ(errno, 1234);
}

}  // namespace
