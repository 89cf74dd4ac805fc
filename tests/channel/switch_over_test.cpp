// A writer's switch from the per-message road to its confirmed persistent
// connection, in one process that is writer and receiver (protocol 1
// writing into its own range through the table), the receiver's turns
// driven by the test.  The writer sends on the confirmed connection only
// once the receiver has closed its last per-message connection; a receiver
// that stops before it does holds the writer for one budget, not on every
// write.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "harness.h"
#include "shm/owner_identity.h"
#include "shm/segment.h"

using namespace bxtest;

namespace {

constexpr int kSelf = 1;
constexpr int kBudgetMs = 200;

class SwitchOver : public ::testing::Test {
protected:
    void SetUp() override {
        received().clear();
        system_up(2);
        ASSERT_EQ(protoMemInit(kSelf), 0);
        ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
        ASSERT_EQ(intercom_svr_init(kSelf, record_event), 0);
        ASSERT_EQ(register_mem_out(1, 0, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
        register_mem_done();
        load_table({{0x1, kSelf, 0, kSelf, 0, 1}});
        ASSERT_EQ(busxchg_set_connect_budget_ms(kBudgetMs), 0);
        // The receiver's identity as another live process's (this test's
        // parent): a writer never waits for a receiver in its own process,
        // which cannot read while it writes.
        busxchg::platform::ProcessIdentity other{};
        other.pid = static_cast<uint32_t>(getppid());
        busxchg::owner::store(busxchg::proto_mem(kSelf), other);
    }

    // One write and how long it held the writer, in milliseconds.
    long write_ms() {
        const auto t0 = std::chrono::steady_clock::now();
        const uint8_t v = ++value_;
        EXPECT_EQ(inputMemWrite(0, 1, &v), 0);
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }

    uint8_t value_ = 0;
};

TEST_F(SwitchOver, AReceiverThatStopsBeforeReadingHoldsTheWriterForOneBudgetOnly) {
    // The first write connects to the persistent path (not confirmed yet)
    // and sends the per-message way; one turn takes both connections.
    write_ms();
    turn();
    ASSERT_GT(intercom_pool.client_fd[0], 0);
    ASSERT_GT(intercom_pool.client_fd[1], 0);
    EXPECT_TRUE(received().events.empty());

    // The receiver now stops turning: its per-message connection stays
    // unread, so the confirmed connection is not used; the first write
    // waits for it within its budget, the later ones do not wait.
    std::string out = capture_stdout([&] {
        EXPECT_GE(write_ms(), kBudgetMs - 10) << "the writer did not wait for the receiver to read";
        for (int i = 0; i < 3; ++i) EXPECT_LT(write_ms(), kBudgetMs / 2) << "write " << i << " waited again";
    });

    // Once it turns again, every event arrives, in the order written.
    ASSERT_TRUE(serve_until([&] { return received().events.size() == 5; })) << received().events.size() << "\n" << out;
    for (const IntercomRangeEvent &ev : received().events) EXPECT_EQ(ev.range_count, 1);
    EXPECT_EQ(received().bad, 0);
}

}  // namespace
