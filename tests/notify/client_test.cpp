// The sender's side of the channel: intercom_cli_init against a real server.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

TEST(Client, ConnectsBlockingToTheServerOfTheIndex) {
    ASSERT_EQ(intercom_svr_init(2, nullptr), 0);
    // The count is taken once the server listens, so the expected one extra descriptor is the
    // client's alone; the server's accepted one appears later, in serve_once.
    int fds_before = open_fd_count();
    int fd = intercom_cli_init(2);
    ASSERT_GT(fd, 0);
    EXPECT_FALSE(is_nonblocking(fd));
    EXPECT_EQ(open_fd_count(), fds_before + 1);
    // The connection was already complete while it waited in the listen backlog, which is why
    // intercom_cli_init could return before this same thread ran the server.
    ASSERT_EQ(serve_once(5000), 1);
    int accepted = intercom_pool.client_fd[0];
    ASSERT_GT(accepted, 0);
    char c = 'q', got = 0;
    ASSERT_EQ(write(fd, &c, 1), 1);
    ASSERT_EQ(read(accepted, &got, 1), 1);
    EXPECT_EQ(got, 'q');
}

// The path takes any int; an index outside 0..5 is just another path.
TEST(Client, AnIndexOutsideTheProtocolsIsJustAnotherPath) {
    for (int index : {42, -7}) {
        ASSERT_EQ(intercom_svr_init(index, nullptr), 0) << index;
        struct stat st{};
        std::string path = "/var/tmp/ipc_socket." + std::to_string(index);
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        int fd = intercom_cli_init(index);
        EXPECT_GT(fd, 0) << index;
        close(fd);
    }
}

TEST(Client, NoSocketPrintsTheCreationMessageAndReturnsAtOnce) {
    ASSERT_EQ(intercom_svr_init(2, nullptr), 0);
    int fds_before = open_fd_count();
    int fd = 0;
    std::string out = capture_stdout([&] {
        // The limit ends with the lambda, so the descriptor count below runs under the normal one.
        NoNewDescriptors limit;
        fd = intercom_cli_init(2);
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "error: intercom_cli_init, 1957\r\n");
    EXPECT_EQ(open_fd_count(), fds_before);
    // The server is listening, so a connect would have left its socket readable at once; a wait of
    // 0 ms is enough.
    EXPECT_FALSE(readable_within(intercom_pool.listen_fd, 0)) << "no connection was made";
}

}  // namespace
