// Readiness, list heads, walking lists, range ids back to descriptors, and
// what the registry does without an attached own memory or with damaged lists.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "wire/persistent.h"
#include "registry_fixture.h"
#include "shm/owner_identity.h"

using namespace bxtest;
using busxchg::seg::range_off;

using Lookup = RegistryTest;

TEST_F(Lookup, ReadyFlagIsPerProtocolAndOnlyClearingResetsIt) {
    EXPECT_EQ(check_mem_range_ready(kOwn), 0);
    register_mem_done();
    register_mem_done();
    EXPECT_EQ(check_mem_range_ready(kOwn), 1);
    EXPECT_EQ(mem->ranges_ready, 1);
    EXPECT_EQ(check_mem_range_ready(0), 0);
    EXPECT_EQ(register_mem_out(1, 0, 1, 1, nullptr, 0, 0, 0), 0);  // still accepted
    ASSERT_EQ(protoMemInit(kOwn), 0);
    EXPECT_EQ(check_mem_range_ready(kOwn), 0);
}

TEST_F(Lookup, AnotherProcessSeesTheOwnersListsAndFlag) {
    Child owner = spawn([] {
        if (protoMemInit(0) != 0) return 1;
        if (register_mem_out(7, 30, 2, 1, nullptr, 0, 0, 70) != 0) return 2;
        if (register_mem_out(7, 10, 2, 1, nullptr, 0, 0, 71) != 0) return 3;
        if (register_mem_in(8, 99, 1) != 0) return 4;
        register_mem_done();
        return 0;
    });
    ASSERT_EQ(wait_child(owner), 0);
    EXPECT_EQ(check_mem_range_ready(0), 1);
    EXPECT_EQ(check_mem_range_ready(kOwn), 0);
    MemRange *first = get_output_range(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &mem_of(0)->range_pool[1]);
    EXPECT_EQ(ids_from(first), (std::vector<int>{1, 0}));
    EXPECT_EQ(protoNextMemRange(first)->private_data, 70);
    ASSERT_NE(get_input_range(0), nullptr);
    EXPECT_EQ(get_input_range(0)->start, 99);
    EXPECT_EQ(get_output_range(kOwn), nullptr);
    EXPECT_EQ(get_input_range(kOwn), nullptr);
}

TEST_F(Lookup, RangeIdsNameOwnDescriptorsInUseOrNot) {
    int tag = 0;
    ASSERT_EQ(register_mem_out(1, 0, 1, 1, &tag, 0, 0, -7), 0);
    EXPECT_EQ(protoGetMemRange(0), &mem->range_pool[0]);
    EXPECT_EQ(protoGetMemRange(4095), &mem->range_pool[4095]);
    EXPECT_EQ(protoGetRangePrivateData(0), -7);
    EXPECT_EQ(protoGetRangePrivateData(4095), 0);
    EXPECT_EQ(protoGetRangeUserBuf(0), &tag);
    EXPECT_EQ(protoGetRangeUserBuf(1), nullptr);
    mem->range_pool[4095].private_data = 5;
    EXPECT_EQ(protoGetRangePrivateData(4095), 5);
    for (int id : {-1, 4096, INT_MIN, INT_MAX}) {
        EXPECT_EQ(protoGetMemRange(id), nullptr) << id;
        EXPECT_EQ(protoGetRangePrivateData(id), 0) << id;
        EXPECT_EQ(protoGetRangeUserBuf(id), nullptr) << id;
    }
    ASSERT_EQ(protoMemInit(kOwn), 0);
    EXPECT_EQ(protoGetRangeUserBuf(0), nullptr);
}

TEST_F(Lookup, NextRangeFollowsOnlyWholeElementsOfAttachedPools) {
    ASSERT_EQ(register_mem_out(1, 0, 1, 1, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(register_mem_out(1, 9, 1, 1, nullptr, 0, 0, 0), 0);
    MemRange *first = get_output_range(kOwn);
    ASSERT_EQ(first, &mem->range_pool[0]);
    EXPECT_EQ(protoNextMemRange(first), &mem->range_pool[1]);
    EXPECT_EQ(protoNextMemRange(&mem->range_pool[1]), nullptr);

    MemRange local{};
    local.link = range_off(1);
    EXPECT_EQ(protoNextMemRange(&local), nullptr);
    EXPECT_EQ(protoNextMemRange(nullptr), nullptr);
    auto *inside = reinterpret_cast<const MemRange *>(reinterpret_cast<const uint8_t *>(first) + 4);
    EXPECT_EQ(protoNextMemRange(inside), nullptr);
    mem->range_pool[1].link = 12345;  // not a descriptor
    EXPECT_EQ(protoNextMemRange(&mem->range_pool[1]), nullptr);
    // A free descriptor links to the next free one.
    EXPECT_EQ(protoNextMemRange(&mem->range_pool[2]), &mem->range_pool[3]);
}

// A walk over a list another process linked into a loop ends within the
// pool's size, with ELOOP; a sound list of every descriptor is walked whole.
TEST_F(Lookup, AWalkOverADamagedListEndsWithinThePool) {
    auto walk = [&](MemRange *from) {
        int visited = 1;
        errno = 0;
        for (MemRange *r = from; (r = protoNextMemRange(r)) != nullptr;) {
            if (++visited > 10 * BUSXCHG_MAX_RANGES) break;
        }
        return std::make_pair(visited, errno);
    };
    const struct {
        const char *name;
        uint32_t (*link)(int k);  // the link of descriptor k
        int visited;
        int error;
    } cases[] = {
        {"every descriptor once", [](int k) { return k + 1 < BUSXCHG_MAX_RANGES ? range_off(k + 1) : 0u; },
         BUSXCHG_MAX_RANGES, 0},
        {"a descriptor linked to itself", [](int) { return range_off(0); }, BUSXCHG_MAX_RANGES, ELOOP},
        {"a loop of three", [](int k) { return range_off((k + 1) % 3); }, BUSXCHG_MAX_RANGES, ELOOP},
        {"the last linked back to the first", [](int k) { return range_off((k + 1) % BUSXCHG_MAX_RANGES); },
         BUSXCHG_MAX_RANGES, ELOOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) mem->range_pool[k].link = c.link(k);
        mem->out_range_head = range_off(0);
        const auto [visited, error] = walk(get_output_range(kOwn));
        EXPECT_EQ(visited, c.visited);
        EXPECT_EQ(error, c.error);
        // Walked again, from the start or from inside, it ends again.
        EXPECT_EQ(walk(get_output_range(kOwn)).first, c.visited);
        EXPECT_LE(walk(&mem->range_pool[1]).first, BUSXCHG_MAX_RANGES);
    }
}

TEST(RegistryUnattached, EveryOperationFailsQuietly) {
    loader_in_child(2);  // segments exist, this process has attached none
    std::string out = capture_stdout([] {
        uint8_t buf[4] = {};
        EXPECT_EQ(register_mem_out(1, 0, 4, 1, buf, 1, 100, 0), -1);
        EXPECT_EQ(register_mem_in(1, 0, 4), -1);
        unregister_mem_out(1);
        register_mem_done();
        for (int i : {-1, 0, 1, 5, 6}) {
            EXPECT_EQ(check_mem_range_ready(i), 0);
            EXPECT_EQ(get_input_range(i), nullptr);
            EXPECT_EQ(get_output_range(i), nullptr);
        }
        EXPECT_EQ(protoGetMemRange(0), nullptr);
        EXPECT_EQ(protoGetRangePrivateData(0), 0);
        EXPECT_EQ(protoGetRangeUserBuf(0), nullptr);
    });
    EXPECT_EQ(out, "");
}

TEST(RegistryUnattached, OwnSlotNullWhileOthersAreAttached) {
    clock_set(1);
    system_up(2);
    ASSERT_EQ(protoMemInit(0), 0);
    ASSERT_EQ(register_mem_out(1, 0, 4, 1, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(protoMemInit(4), -1);  // no memory 4 in a system of two
    Snapshot m0(mem_of(0)), m1(mem_of(1));
    uint8_t buf[4] = {};
    clock_reset_reads();
    EXPECT_EQ(register_mem_out(1, 0, 4, 1, buf, 1, 100, 0), -1);
    EXPECT_EQ(register_mem_in(1, 0, 4), -1);
    unregister_mem_out(1);
    register_mem_done();
    EXPECT_EQ(protoGetMemRange(0), nullptr);
    EXPECT_EQ(check_mem_range_ready(4), 0);
    EXPECT_EQ(get_output_range(4), nullptr);
    EXPECT_EQ(clock_reads(), 0u);
    EXPECT_EQ(m0.first_change(), -1);
    EXPECT_EQ(m1.first_change(), -1);
    EXPECT_NE(get_output_range(0), nullptr);
}

TEST_F(Lookup, NothingIsPrinted) {
    std::string out = capture_stdout([] {
        uint8_t buf[8] = {};
        register_mem_in(1, 0, 4);
        register_mem_out(1, 0, 8, 4, buf, 2, 100, 0);
        register_mem_out(1, -1, 8, 4, buf, 2, 100, 0);
        register_mem_out(1, 0, 9000, 4, buf, 1, 0, 0);
        unregister_mem_out(1);
        unregister_mem_out(2);
        register_mem_done();
        check_mem_range_ready(1);
        protoGetMemRange(-1);
    });
    EXPECT_EQ(out, "");
}

// Damaged lists (cycles) make no walk run for ever.
TEST_F(Lookup, WalksOverCyclicListsEnd) {
    ASSERT_EQ(register_mem_out(1, 0, 2, 1, nullptr, 0, 0, 0), 0);  // id 0, nodes 0, 1
    ASSERT_EQ(register_mem_out(2, 0, 1, 1, nullptr, 0, 0, 0), 0);  // id 1, node 2
    ASSERT_EQ(byte_ids(0), (std::vector<int>{1, 0}));
    mem->node_pool[0].next = busxchg::seg::node_off(2);  // byte 0: 2 -> 0 -> 2 ...
    mem->range_pool[0].link = range_off(1);               // output list: 1 -> 0 -> 1 ...
    EXPECT_EQ(register_mem_out(3, 100, 1, 1, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(register_mem_in(3, 100, 1), 0);
    unregister_mem_out(9);
    unregister_mem_out(1);
    // Each call ended and did its work on the damaged lists: key 1's range
    // (id 0) left the output list and went back to the free list, key 3's
    // output range (id 2) was listed and linked from byte 100, and its input
    // range was listed.
    std::vector<int> out = ids_from(get_output_range(kOwn));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 0) << "unregistered range still listed";
    EXPECT_EQ(byte_ids(100), (std::vector<int>{2}));
    EXPECT_EQ(in_ids().size(), 1u);
    EXPECT_EQ(free_ranges().size(), static_cast<size_t>(BUSXCHG_MAX_RANGES - 3));
}

// Links read from a shared segment turn into pointers only when they name an
// element of the right pool: every offset of the memory, and the wrapped
// values just below 2^32, against the plain definition.
TEST_F(Lookup, LinksNameExactlyThePoolElements) {
    using busxchg::seg::kNodePoolOff;
    using busxchg::seg::kRangePoolOff;
    auto expected_range = [&](uint64_t off) -> MemRange * {
        if (off < kRangePoolOff || (off - kRangePoolOff) % sizeof(MemRange) != 0) return nullptr;
        const uint64_t k = (off - kRangePoolOff) / sizeof(MemRange);
        return k < BUSXCHG_MAX_RANGES ? &mem->range_pool[k] : nullptr;
    };
    auto expected_node = [&](uint64_t off) -> RangeListNode * {
        if (off < kNodePoolOff || (off - kNodePoolOff) % sizeof(RangeListNode) != 0) return nullptr;
        const uint64_t j = (off - kNodePoolOff) / sizeof(RangeListNode);
        return j < BUSXCHG_MAX_NODES ? &mem->node_pool[j] : nullptr;
    };
    int wrong = 0;
    auto check = [&](uint32_t off) {
        if (range_at(off) != expected_range(off) && wrong++ < 5) ADD_FAILURE() << "range link 0x" << std::hex << off;
        if (node_at(off) != expected_node(off) && wrong++ < 5) ADD_FAILURE() << "node link 0x" << std::hex << off;
    };
    for (uint32_t off = 0; off < sizeof(ProtoMem) + 64; ++off) check(off);
    for (uint32_t back = 1; back <= 1u << 16; ++back) check(0u - back);
    EXPECT_EQ(wrong, 0);
}

// Ready and live: the flag of an owner whose process that said ready still
// runs.  An exited owner's flag stays 1 until its memory is cleared, but it
// is no longer live; a restarted owner is live again once it says ready.
TEST_F(Lookup, LiveIsReadyOfAnOwnerThatStillRuns) {
    EXPECT_EQ(check_mem_range_live(0), 0) << "not ready yet";
    errno = 0;
    EXPECT_EQ(check_mem_range_live(5), 0);
    EXPECT_EQ(errno, EINVAL) << "not attached";

    auto start_owner = [](Pipe &ready, Pipe &stop) {
        return spawn([&] {
            if (protoMemInit(0) != 0) return 1;
            register_mem_done();
            ready.signal();
            stop.wait();
            return 0;
        });
    };
    Pipe ready, stop;
    Child owner = start_owner(ready, stop);
    ASSERT_EQ(ready.wait(), 'r');
    EXPECT_EQ(check_mem_range_live(0), 1);
    kill_child(owner, SIGSTOP);
    EXPECT_EQ(check_mem_range_live(0), 1) << "a stopped owner still runs";
    kill_child(owner, SIGKILL);
    // Ended but not collected (a zombie): gone already.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(owner.pid), &info, WEXITED | WNOWAIT), 0);
    errno = 0;
    EXPECT_EQ(check_mem_range_live(0), 0);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(wait_child(owner), 128 + SIGKILL);
    EXPECT_EQ(check_mem_range_ready(0), 1) << "the flag keeps its meaning";
    EXPECT_EQ(check_mem_range_live(0), 0);

    Pipe ready2, stop2;
    Child restarted = start_owner(ready2, stop2);
    ASSERT_EQ(ready2.wait(), 'r');
    EXPECT_EQ(check_mem_range_live(0), 1);
    stop2.signal();
    EXPECT_EQ(wait_child(restarted), 0);
    EXPECT_EQ(check_mem_range_live(0), 0);
}

// A process id handed out again names another process: the start time the
// owner recorded tells them apart.
TEST_F(Lookup, LiveIsNotFooledByAProcessIdInUseAgain) {
    register_mem_done();
    EXPECT_EQ(check_mem_range_live(kOwn), 1);
    uint32_t *start = reinterpret_cast<uint32_t *>(mem->reserved + busxchg::owner::kStartOffset);
    *start += 1;  // this process's id, another process's start
    errno = 0;
    EXPECT_EQ(check_mem_range_live(kOwn), 0);
    EXPECT_EQ(errno, ESRCH);
    ASSERT_EQ(protoMemInit(kOwn), 0);
    EXPECT_EQ(check_mem_range_live(kOwn), 0) << "cleared with the memory";
}

// The owner's identity stands beside the persistent channel's announcement
// in the reserved area, never on it.
static_assert(busxchg::wire::kAdvertOffset + sizeof(uint32_t) <= busxchg::owner::kPidOffset);
