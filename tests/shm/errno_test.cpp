// Why set-up fails: every failure result of the set-up family comes with a
// reason in errno.  Each case runs in a child process of its own, from a
// process that has attached nothing, on segments made for the case.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

// Removes the segments an earlier case left (no process has them attached).
void remove_segment(int key) {
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}
void nothing() {
    remove_segment(BUSXCHG_TABLE_KEY);
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) remove_segment(BUSXCHG_MEM_KEY_BASE + i);
}
void two_protocols() {
    nothing();
    loader_in_child(2);
}
void memory_1_removed() {
    two_protocols();
    remove_segment(BUSXCHG_MEM_KEY_BASE + 1);
}
void table_of_another_size() {
    nothing();
    shmget(BUSXCHG_TABLE_KEY, 64, IPC_CREAT | 0666);
}

struct Case {
    const char *what;
    std::function<void()> arrange;
    std::function<bool()> call;
    int reason;
};

TEST(SetUpErrno, EveryFailureSaysWhy) {
    const Case cases[] = {
        {"protoMemInit below 0", two_protocols, [] { return protoMemInit(-1) == -1; }, EINVAL},
        {"protoMemInit above 5", two_protocols, [] { return protoMemInit(6) == -1; }, EINVAL},
        {"protoMemInit at the protocol count", two_protocols, [] { return protoMemInit(2) == -1; }, EINVAL},
        {"protoMemInit before the loader ran", nothing, [] { return protoMemInit(0) == -1; }, ENOENT},
        {"protoMemInit with a protocol memory missing", memory_1_removed, [] { return protoMemInit(0) == -1; },
         ENOENT},
        {"protoOutputMemGet above 5", two_protocols, [] { return protoOutputMemGet(6) == nullptr; }, EINVAL},
        {"protoOutputMemGet of a negative index", two_protocols,
         [] { return protoOutputMemGet(static_cast<unsigned>(-1)) == nullptr; }, EINVAL},
        {"protoOutputMemGet at the protocol count", two_protocols, [] { return protoOutputMemGet(2) == nullptr; },
         ENOENT},
        {"protoDataExchgInit over a table of another size", table_of_another_size,
         [] { return protoDataExchgInit() == -1; }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reason_of(c.arrange, c.call), c.reason) << "expected " << std::strerror(c.reason);
    }
}

}  // namespace
