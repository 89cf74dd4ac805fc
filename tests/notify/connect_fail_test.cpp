// A destination whose server is not listening: the client gives up after
// 200 attempts, 50 ms apart.  The one slow test of the channel.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

TEST(ClientGivesUp, AfterTwoHundredAttemptsWithTheConnectFailMessageAndNoDescriptorLeft) {
    int fds_before = open_fd_count();
    int fd = 0;
    auto started = std::chrono::steady_clock::now();
    std::string out = capture_stdout([&] { fd = intercom_cli_init(5); });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "error: intercom_cli_init, 1980. connect fail.\r\n");
    EXPECT_EQ(open_fd_count(), fds_before);
    // A pause of 50 ms follows every failed attempt, the last one included.
    EXPECT_GE(elapsed.count(), 200 * 50);
}
