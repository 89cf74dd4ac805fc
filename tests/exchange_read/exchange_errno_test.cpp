// Why a data or status operation fails: every failure result of the
// exchange family comes with a reason in errno.  Each case runs in a child
// process of its own, from a process that has attached nothing.
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

// The loader has run for two protocols; this process has attached nothing.
void unattached() { loader_in_child(2); }
// And this process is protocol 0.
void attached() {
    loader_in_child(2);
    protoMemInit(0);
}
// protoMemInit(2) failed: the table is attached, the own memory is not.
void own_memory_missing() {
    loader_in_child(2);
    // With two protocols loaded the valid indices are 0 and 1, so 2 is the first index to be
    // refused.
    protoMemInit(2);
}

// It spans the whole output memory, far more than the few bytes the calls below ask for. Static
// storage lets the lambdas use it without a capture.
uint8_t g_buf[BUSXCHG_OUT_MEM_SIZE];
int32_t g_age;

// arrange brings the process to the wanted state, and call yields true when the operation returned
// its failure value -1. Both are stored unrun, so that reason_of can execute them in the case's
// own child and no attachment carries over to the next case.
struct Case {
    const char *what;
    std::function<void()> arrange;
    std::function<bool()> call;
    int reason;
};

TEST(ExchangeErrno, EveryFailureSaysWhy) {
    // ENXIO stands for memory that is not attached, EINVAL for arguments that cannot be served.
    // The ENXIO rows pass valid arguments, so only the missing memory can cause the failure. The
    // range rows sit right at the edge: reading 2 bytes at 4095 needs byte 4096 of a 4096-byte
    // memory, writing 2 status bytes at 511 needs byte 512, and status bit 4096 is bit 0 of that
    // same byte 512. For statusMemRead, index 6 is out of range, while 2 is in range but has no
    // memory when two protocols are loaded.
    const Case cases[] = {
        {"inputMemWrite unattached", unattached, [] { return inputMemWrite(0, 1, g_buf) == -1; }, ENXIO},
        {"inputMemWrite without data", attached, [] { return inputMemWrite(0, 4, nullptr) == -1; }, EINVAL},
        {"inputMemTouch unattached", unattached, [] { return inputMemTouch(0, 1, 1) == -1; }, ENXIO},
        {"inputMemWriteBit at a negative bit", attached, [] { return inputMemWriteBit(-1, 1, g_buf) == -1; },
         EINVAL},
        {"inputMemWriteBit of a negative count", attached, [] { return inputMemWriteBit(0, -1, g_buf) == -1; },
         EINVAL},
        {"inputMemWriteBit without bits", attached, [] { return inputMemWriteBit(0, 8, nullptr) == -1; }, EINVAL},
        {"outputMemRead unattached", unattached, [] { return outputMemRead(0, 1, g_buf, &g_age) == -1; }, ENXIO},
        {"outputMemRead without the own memory", own_memory_missing,
         [] { return outputMemRead(0, 1, g_buf, &g_age) == -1; }, ENXIO},
        {"outputMemRead past the output memory", attached,
         [] { return outputMemRead(4095, 2, g_buf, &g_age) == -1; }, EINVAL},
        {"outputMemRead at a negative offset", attached, [] { return outputMemRead(-1, 1, g_buf, &g_age) == -1; },
         EINVAL},
        {"outputMemRead without a buffer", attached, [] { return outputMemRead(0, 1, nullptr, &g_age) == -1; },
         EINVAL},
        {"outputMemReadBit without a buffer", attached, [] { return outputMemReadBit(0, 8, nullptr, &g_age) == -1; },
         EINVAL},
        {"outputMemReadBit at a negative bit", attached, [] { return outputMemReadBit(-8, 8, g_buf, &g_age) == -1; },
         EINVAL},
        {"outputMemReadBit past the output memory", attached,
         [] { return outputMemReadBit(8 * 4095, 16, g_buf, &g_age) == -1; }, EINVAL},
        {"outputMemReadBit unattached", unattached, [] { return outputMemReadBit(0, 8, g_buf, &g_age) == -1; },
         ENXIO},
        {"statusMemWrite unattached", unattached, [] { return statusMemWrite(0, 1, g_buf) == -1; }, ENXIO},
        {"statusMemWrite past the status memory", attached, [] { return statusMemWrite(511, 2, g_buf) == -1; },
         EINVAL},
        {"statusMemWrite without data", attached, [] { return statusMemWrite(0, 1, nullptr) == -1; }, EINVAL},
        {"statusMemSet of a negative length", attached, [] { return statusMemSet(0, -1, 0) == -1; }, EINVAL},
        {"statusMemSet unattached", unattached, [] { return statusMemSet(0, 1, 0) == -1; }, ENXIO},
        {"statusMemUpdateBit past the status memory", attached, [] { return statusMemUpdateBit(4096, 1) == -1; },
         EINVAL},
        {"statusMemUpdateBit unattached", unattached, [] { return statusMemUpdateBit(0, 1) == -1; }, ENXIO},
        {"statusMemRead above 5", attached, [] { return statusMemRead(6, 0, 1, g_buf) == -1; }, EINVAL},
        {"statusMemRead of a protocol not attached", attached, [] { return statusMemRead(2, 0, 1, g_buf) == -1; },
         ENXIO},
        {"statusMemRead at a negative offset", attached, [] { return statusMemRead(0, -1, 1, g_buf) == -1; },
         EINVAL},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the row that failed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reason_of(c.arrange, c.call), c.reason) << "expected " << std::strerror(c.reason);
    }
}

}  // namespace
