// A destination whose server is not listening: the client gives up after
// 200 attempts, each followed by a pause of 50 ms.  The pauses go through
// this program's own pause (seams.h), so the test sees every one of them
// without spending the ten seconds.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "seams.h"

using namespace bxtest;

namespace {

std::vector<long> g_pauses;
void record_pause(long us) { g_pauses.push_back(us); }

TEST(ClientGivesUp, AfterTwoHundredAttemptsWithTheConnectFailMessageAndNoDescriptorLeft) {
    seams::pause = record_pause;
    int fds_before = open_fd_count();
    int fd = 0;
    int err = 0;
    std::string out = capture_stdout([&] {
        fd = intercom_cli_init(5);
        err = errno;
    });
    seams::reset();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, ENOENT) << "the connect call's reason: no socket file";
    EXPECT_EQ(out, "error: intercom_cli_init, 1980. connect fail.\r\n");
    EXPECT_EQ(open_fd_count(), fds_before);
    // A pause of 50 ms follows every failed attempt, the last one included.
    EXPECT_EQ(g_pauses, std::vector<long>(200, 50000));
}

}  // namespace
