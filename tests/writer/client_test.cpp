// The sender's side of the channel: intercom_cli_init against a real server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

TEST(Client, ConnectsBlockingToTheServerOfTheIndex) {
    ASSERT_EQ(intercom_svr_init(2, nullptr), 0);
    // The count is taken with the server up and checked before serve_once, because server and
    // client share this process and accepting would add a descriptor of its own.
    int fds_before = open_fd_count();
    int fd = intercom_cli_init(2);
    ASSERT_GT(fd, 0);
    EXPECT_FALSE(is_nonblocking(fd));
    EXPECT_EQ(open_fd_count(), fds_before + 1);
    ASSERT_EQ(serve_once(5000), 1);
    int accepted = intercom_pool.client_fd[0];
    ASSERT_GT(accepted, 0);
    char c = 'q', got = 0;
    ASSERT_EQ(write(fd, &c, 1), 1);
    ASSERT_EQ(read(accepted, &got, 1), 1);
    EXPECT_EQ(got, 'q');
}

// The socket carries no send time-out: a message longer than the socket
// buffers goes out in full to a reader that takes its time.
TEST(Client, TheSocketIsPlainSoALongSendToASlowReaderDeliversEveryByte) {
    ASSERT_EQ(intercom_svr_init(2, nullptr), 0);
    int fd = intercom_cli_init(2);
    ASSERT_GT(fd, 0);
    // Preset to something other than zero, so the zeros checked below must have been filled in by
    // getsockopt.
    timeval limit{1, 1};
    socklen_t len = sizeof limit;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &len), 0);
    EXPECT_EQ(limit.tv_sec, 0);
    EXPECT_EQ(limit.tv_usec, 0);
    ASSERT_TRUE(readable_within(intercom_pool.listen_fd, 5000));
    int accepted = accept(intercom_pool.listen_fd, nullptr, nullptr);
    ASSERT_GT(accepted, 0);

    int sndbuf = 0;
    len = sizeof sndbuf;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    // Far more than the send buffer holds, so the sender must block until the reader drains it.
    const size_t total = 8 * static_cast<size_t>(sndbuf);
    std::vector<uint8_t> data(total);
    // i * 7 alone repeats every 256 bytes; the slow term i / 251 breaks that, so byte 0 is 0 and
    // byte 256 is 1. A lost or repeated block thus shows in the comparison.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Child sender = spawn([&] {
        close(accepted);
        const ssize_t sent = send(fd, data.data(), total, MSG_NOSIGNAL);
        return sent == static_cast<ssize_t>(total) ? 0 : 1;
    });
    // From here the child holds the only sending end. If this copy stayed open, the read loop
    // would never see end of file after the child exits.
    close(fd);

    // The reader starts late and reads in small pieces, so the sender is
    // held far longer than any send time-out would allow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint8_t> got;
    uint8_t piece[4096];
    for (;;) {
        ssize_t n = read(accepted, piece, sizeof piece);
        if (n <= 0) break;
        got.insert(got.end(), piece, piece + n);
    }
    // Closed before waiting: the child closed its copy too, so a sender still blocked after an
    // early end of the loop gets an error instead of hanging, and MSG_NOSIGNAL keeps that from
    // being a SIGPIPE.
    close(accepted);
    EXPECT_EQ(wait_child(sender), 0) << "the send was cut short";
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

// The path takes any int; an index outside 0..5 is just another path.
TEST(Client, AServerForAnIndexOutsideTheProtocolsIsRefused) {
    ASSERT_EQ(intercom_svr_init(1, nullptr), 0);
    const IntercomPool before = intercom_pool;
    // BUSXCHG_MAX_PROTOCOLS is the first index above the valid range, and -1 the last one below
    // it.
    for (int index : {-1, -7, BUSXCHG_MAX_PROTOCOLS, 42}) {
        errno = 0;
        EXPECT_EQ(intercom_svr_init(index, nullptr), -1) << index;
        EXPECT_EQ(errno, EINVAL) << index;
        struct stat st{};
        const std::string path = "/var/tmp/ipc_socket." + std::to_string(index);
        EXPECT_NE(stat(path.c_str(), &st), 0) << path << " was made";
        EXPECT_EQ(std::memcmp(&intercom_pool, &before, sizeof before), 0) << "the running server was changed";
    }
    const int fd = intercom_cli_init(1);
    EXPECT_GT(fd, 0) << "the server of protocol 1 still serves";
    close(fd);
}

TEST(Client, NoSocketPrintsTheCreationMessageAndReturnsAtOnce) {
    ASSERT_EQ(intercom_svr_init(2, nullptr), 0);
    int fds_before = open_fd_count();
    int fd = 0;
    std::string out = capture_stdout([&] {
        // The limit must end with the lambda, so that the descriptor count and the check of the
        // listening socket run without it.
        NoNewDescriptors limit;
        fd = intercom_cli_init(2);
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(out, "error: intercom_cli_init, 1957\r\n");
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_FALSE(readable_within(intercom_pool.listen_fd, 0)) << "no connection was made";
}

}  // namespace
