// Connections that send nothing: the server closes one that has sent no
// message for BUSXCHG_RECV_INCOMPLETE_MS since it was accepted or since it
// was last readable, and a full server waits (its listening socket left out
// of the set) instead of turning, until a slot is readable or idle too long.
// It closes only connections it accepted and that are still in their slot,
// never one holding input.  The bound passes on the library's monotonic
// clock, which the test moves on (monotonic_advance): nothing here waits
// for it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

constexpr int kIndex = 2;

// A plain client connection, not through the library.
int connect_raw() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, BUSXCHG_SOCKET_PATH_FMT, kIndex);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One range event of the single id.
std::vector<uint8_t> event_of(int32_t id) {
    std::vector<uint8_t> m(BUSXCHG_EVENT_HDR_SIZE + 4, 0);
    m[2] = 0x04;
    m[3] = 0x80;
    m[20] = 16;
    m[30] = 1;
    m[34] = static_cast<uint8_t>(id);
    return m;
}

// One turn of a protocol process's wait loop with a time-out: the check
// follows every wait, also one that ended by time-out.
void turn(int timeout_ms) {
    if (serve_once(timeout_ms) == 0) {
        fd_set none;
        FD_ZERO(&none);
        intercom_svr_chk_fd(&none);
    }
}

// Whether the server has closed its end of fd (the peer reads end of
// stream) after a few turns of the loop.
bool closed_by_server(int fd) {
    for (int i = 0; i < 3; ++i) {
        char b;
        if (recv(fd, &b, 1, MSG_DONTWAIT) == 0) return true;
        turn(0);
    }
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

enum class Reader { helper, none };

class Idle : public ::testing::TestWithParam<Reader> {
protected:
    void SetUp() override {
        monotonic_hold();
        received().clear();
        ASSERT_EQ(intercom_svr_init(kIndex, GetParam() == Reader::helper ? record_event : nullptr), 0);
    }
};

TEST_P(Idle, AConnectionThatSendsNothingIsClosedOnceTheBoundHasPassed) {
    int fd = connect_raw();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(serve_once(5000), 1);
    ASSERT_GT(intercom_pool.client_fd[0], 0);
    monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS - 1);
    EXPECT_FALSE(closed_by_server(fd)) << "closed before the bound";
    monotonic_advance(1);
    EXPECT_TRUE(closed_by_server(fd)) << "the idle connection was never closed";
    EXPECT_EQ(intercom_pool.client_fd[0], 0) << "its slot is free";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Readers, Idle, ::testing::Values(Reader::helper, Reader::none),
                         [](const ::testing::TestParamInfo<Reader> &info) {
                             return std::string(info.param == Reader::helper ? "ReceiveHelper" : "NoHandler");
                         });

class IdleWithHelper : public ::testing::Test {
protected:
    void SetUp() override {
        monotonic_hold();
        received().clear();
        ASSERT_EQ(intercom_svr_init(kIndex, record_event), 0);
    }
};

TEST_F(IdleWithHelper, AConnectionThatStaysOpenAfterItsMessageIsClosedTheBoundAfterIt) {
    int fd = connect_raw();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(serve_once(5000), 1);
    monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS / 2);
    // It sends its event and stays open, as a client that keeps its socket.
    std::vector<uint8_t> m = event_of(7);
    ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    ASSERT_TRUE(serve_until([] { return !received().events.empty(); }));
    EXPECT_EQ(received().events[0].range_ids[0], 7);
    monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS - 1);
    EXPECT_FALSE(closed_by_server(fd)) << "closed before the bound counted from its message";
    monotonic_advance(1);
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
}

// A full server waits on every road: with every slot taken neither the
// specified path nor the persistent one of a server that opted in keeps
// the wait from waiting, though connections are pending on both.
class FullServer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        received().clear();
        ASSERT_EQ(busxchg_set_channel(GetParam()), 0);
        ASSERT_EQ(intercom_svr_init(kIndex, record_event), 0);
    }
};

TEST_P(FullServer, WaitsAndServesAPendingWriterOnceTheHoldersAreIdleTooLong) {
    std::vector<int> holders;
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        holders.push_back(connect_raw());
        ASSERT_GT(holders.back(), 0);
        ASSERT_EQ(serve_once(5000), 1);
    }
    for (int fd : intercom_pool.client_fd) ASSERT_GT(fd, 0);
    int writer = connect_raw();  // pending in the backlog, its message sent
    ASSERT_GT(writer, 0);
    std::vector<uint8_t> m = event_of(9);
    ASSERT_EQ(write(writer, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    close(writer);
    int persistent_peer = -1;
    if (GetParam() == BUSXCHG_CHANNEL_PERSISTENT) {  // pending on the second path as well
        persistent_peer = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, BUSXCHG_PERSISTENT_PATH_FMT, kIndex);
        ASSERT_EQ(connect(persistent_peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }

    // While the holders are within their bound the wait waits: the pending
    // connections do not make it return.
    EXPECT_EQ(serve_once(50), 0) << "the full server turned instead of waiting";
    // A wait loop without a time-out of its own wakes for the bound.
    monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS);
    int turns = 0;
    while (received().events.empty() && turns < 10) {
        serve_once(60000);
        ++turns;
    }
    ASSERT_EQ(received().events.size(), 1u) << "the pending writer's event never came";
    EXPECT_EQ(received().events[0].range_ids[0], 9);
    for (int fd : holders) {
        EXPECT_TRUE(closed_by_server(fd)) << "a holder was left open";
        close(fd);
    }
    if (persistent_peer >= 0) {
        char c = 0;
        for (int i = 0; i < 3 && recv(persistent_peer, &c, 1, MSG_DONTWAIT) != 1; ++i) turn(0);
        EXPECT_EQ(c, 'T') << "the persistent connection was taken once a slot was free";
        close(persistent_peer);
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, FullServer,
                         ::testing::Values(BUSXCHG_CHANNEL_PER_MESSAGE, BUSXCHG_CHANNEL_PERSISTENT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == BUSXCHG_CHANNEL_PERSISTENT ? "Persistent" : "PerMessage");
                         });

TEST_F(IdleWithHelper, AConnectionHoldingInputIsNotClosedEvenWhenTheLoopWasLate) {
    int fd = connect_raw();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(serve_once(5000), 1);
    std::vector<uint8_t> m = event_of(5);
    ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    monotonic_advance(BUSXCHG_RECV_INCOMPLETE_MS + 200);  // the loop is busy elsewhere
    fd_set none;
    FD_ZERO(&none);
    intercom_svr_chk_fd(&none);  // a check after a wait that saw nothing of it
    ASSERT_GT(intercom_pool.client_fd[0], 0) << "closed with its message unread";
    ASSERT_TRUE(serve_until([] { return !received().events.empty(); }));
    EXPECT_EQ(received().events[0].range_ids[0], 5);
    close(fd);
}

// The caller's own on_readable: one that takes the connection out of its
// slot keeps it; a descriptor the caller put into a slot is not the
// server's either.
std::vector<int> g_taken;
void take_out(int *slot) {
    g_taken.push_back(*slot);
    *slot = 0;
}

TEST(IdleWithOwnReader, LeavesAloneWhatOnReadableTookAndWhatTheCallerPutIntoASlot) {
    g_taken.clear();
    ASSERT_EQ(intercom_svr_init(kIndex, take_out), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    intercom_pool.client_fd[7] = p[0];  // the caller's own, silent
    int fd = connect_raw();
    ASSERT_GT(fd, 0);
    ASSERT_EQ(serve_once(5000), 1);
    const char c = 'x';
    ASSERT_EQ(write(fd, &c, 1), 1);
    ASSERT_TRUE(serve_until([] { return !g_taken.empty(); }));
    monotonic_advance(2 * BUSXCHG_RECV_INCOMPLETE_MS);
    for (int i = 0; i < 3; ++i) turn(0);
    EXPECT_TRUE(is_open(g_taken[0])) << "the library closed a connection on_readable took";
    char b;
    EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1) << "the peer must not see its end closed";
    EXPECT_EQ(intercom_pool.client_fd[7], p[0]);
    EXPECT_TRUE(is_open(p[0]));
    close(fd);
    close(g_taken[0]);
    close(p[0]);
    close(p[1]);
}

}  // namespace
