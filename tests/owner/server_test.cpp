// The wait-loop server: listening, accepting into slots, handing readable
// connections to on_readable or closing them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

// Drives the intercom server over real Unix stream sockets and then inspects the global
// intercom_pool, which holds the listener, the client slots and the handler. Most tests call
// intercom_svr_init, connect with intercom_cli_init and run serve_once, expecting 1 when a pass
// had something to handle and 0 when it had not. Accepting and reading take separate passes, so a
// connection must be served once before its data can reach a handler. Handlers get the address of
// a slot and leave their trace in g_offered, which has to be cleared before a test counts offers.
constexpr int kIndex = 3;
// The suffix must agree with kIndex: index 3 gives the path ending in .3, which the first test
// confirms through getsockname.
const char *const kPath = "/var/tmp/ipc_socket.3";

// close_on_third_offer stores slot indexes here instead of descriptors, so the meaning of a number
// depends on the handler a test installed.
std::vector<int> g_offered;  // client_fd slot values handed to on_readable

void record(int *slot) { g_offered.push_back(*slot); }

// Pointer subtraction counts in ints, so the address of client_fd[5] gives 5. The result is
// defined only for a pointer into intercom_pool.client_fd, not for a copy of the slot's value.
int slot_index(const int *slot) { return static_cast<int>(slot - intercom_pool.client_fd); }

// A descriptor that never becomes readable, to occupy a slot.
int idle_fd() {
    int p[2];
    if (pipe(p) != 0) return -1;
    // Closing p[1] would make this end report end of file, which a wait counts as readable.
    return p[0];  // the write end stays open and silent
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        g_offered.clear();
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without a
        // listener.
        ASSERT_EQ(intercom_svr_init(kIndex, record), 0);
    }
};

TEST_F(Server, ListensNonBlockingOnItsPath) {
    struct stat st{};
    ASSERT_EQ(stat(kPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_GT(intercom_pool.listen_fd, 0);
    EXPECT_TRUE(is_nonblocking(intercom_pool.listen_fd));
    EXPECT_EQ(intercom_pool.on_readable, &record);
    for (int fd : intercom_pool.client_fd) EXPECT_EQ(fd, 0);

    sockaddr_un bound{};
    socklen_t len = sizeof bound;
    // The bound name is read back from the socket as well, since a file at the path does not show
    // that this listener is the one bound to it.
    ASSERT_EQ(getsockname(intercom_pool.listen_fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_STREQ(bound.sun_path, kPath);
}

TEST_F(Server, AcceptsOnePendingConnectionPerCheckIntoTheLowestFreeSlot) {
    // Slots 0 and 2 are taken; slot 1 holds a failed accept, which is free.
    intercom_pool.client_fd[0] = idle_fd();
    intercom_pool.client_fd[1] = -1;
    intercom_pool.client_fd[2] = idle_fd();
    int clients[3];
    // All three connect before the first pass, so they wait together in the listen queue and each
    // pass has to take exactly one.
    for (int &c : clients) {
        c = intercom_cli_init(kIndex);
        ASSERT_GT(c, 0);
        EXPECT_FALSE(is_nonblocking(c));
    }

    const int expected_slot[3] = {1, 3, 4};
    // The remaining elements start as false; the loop then marks one more slot per pass.
    bool filled[BUSXCHG_INTERCOM_SLOTS] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(serve_once(5000), 1) << "pass " << i;
        filled[expected_slot[i]] = true;
        // Comparing every slot, not just the expected one, exposes a pass that accepts two
        // connections or disturbs a taken slot.
        for (int s = 0; s < BUSXCHG_INTERCOM_SLOTS; ++s)
            EXPECT_EQ(intercom_pool.client_fd[s] > 0, filled[s]) << "pass " << i << " slot " << s;
        int accepted = intercom_pool.client_fd[expected_slot[i]];
        // The listener does not block but the accepted socket must; on Linux accept does not pass
        // that flag on.
        EXPECT_FALSE(is_nonblocking(accepted));
        // The connection in the slot is the i-th client's, in connect order.
        char c = static_cast<char>('a' + i);
        ASSERT_EQ(write(clients[i], &c, 1), 1);
        char got = 0;
        ASSERT_EQ(read(accepted, &got, 1), 1);
        EXPECT_EQ(got, c);
    }
    EXPECT_EQ(serve_once(0), 0) << "nothing may stay pending";
    // Each byte was read straight from its slot before the next pass, so no connection was
    // readable during a wait and record had no reason to run.
    EXPECT_TRUE(g_offered.empty());
}

TEST_F(Server, HoldsANinthConnectionUntilASlotIsFreed) {
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        // The client descriptor is not kept, but it stays open; closing it would make the accepted
        // end readable and spoil the quiet passes below.
        ASSERT_GT(intercom_cli_init(kIndex), 0);
        ASSERT_EQ(serve_once(5000), 1);
    }
    std::vector<int> before(intercom_pool.client_fd, intercom_pool.client_fd + BUSXCHG_INTERCOM_SLOTS);
    for (int fd : before) ASSERT_GT(fd, 0);

    int ninth = intercom_cli_init(kIndex);
    ASSERT_GT(ninth, 0);
    for (int pass = 0; pass < 3; ++pass) {
        // The listening socket is left out of the set, so the pending
        // connection does not keep the wait from waiting.
        fd_set set;
        FD_ZERO(&set);
        int max_fd = -1;
        intercom_svr_setup_fd(&set, &max_fd);
        EXPECT_FALSE(FD_ISSET(intercom_pool.listen_fd, &set));
        EXPECT_EQ(serve_once(0), 0) << "pass " << pass;
        // The 8 has to equal BUSXCHG_INTERCOM_SLOTS, or the vectors differ in length and the
        // comparison fails.
        EXPECT_EQ(std::vector<int>(intercom_pool.client_fd, intercom_pool.client_fd + 8), before);
    }

    // Freeing a slot takes both steps: close ends the connection, and the 0 marks the slot as
    // free. Slot 5 is then the only place the ninth connection can go.
    close(intercom_pool.client_fd[5]);
    intercom_pool.client_fd[5] = 0;
    ASSERT_EQ(serve_once(5000), 1);
    ASSERT_GT(intercom_pool.client_fd[5], 0);
    char c = 'n';
    ASSERT_EQ(write(ninth, &c, 1), 1);
    char got = 0;
    ASSERT_EQ(read(intercom_pool.client_fd[5], &got, 1), 1);
    EXPECT_EQ(got, 'n');
}

TEST(ServerWithoutHandler, ClosesAReadableConnectionAtOnce) {
    ASSERT_EQ(intercom_svr_init(kIndex, nullptr), 0);
    int client = intercom_cli_init(kIndex);
    ASSERT_GT(client, 0);
    ASSERT_EQ(serve_once(5000), 1);
    int accepted = intercom_pool.client_fd[0];
    ASSERT_GT(accepted, 0);
    EXPECT_EQ(serve_once(0), 0) << "an idle connection is left alone";
    EXPECT_EQ(intercom_pool.client_fd[0], accepted);

    char c = 'x';
    ASSERT_EQ(write(client, &c, 1), 1);
    ASSERT_EQ(serve_once(5000), 1);
    EXPECT_EQ(intercom_pool.client_fd[0], 0);
    // A zeroed slot alone could also mean that the descriptor was forgotten while still open; this
    // check tells the two apart.
    EXPECT_FALSE(is_open(accepted));
    pollfd p{client, POLLIN, 0};
    // poll reports POLLHUP even though only POLLIN was asked for.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP) << "the server end is closed";
}

// Counts offers over the life of the process, as nothing sets it back; the handler acts when it
// reaches exactly 3.
int g_calls = 0;
// Leaves the first two offers unread, so the connection stays readable. The third time it writes 0
// through the pointer, which frees the slot in the pool itself.
void close_on_third_offer(int *slot) {
    g_offered.push_back(slot_index(slot));
    if (++g_calls == 3) {
        close(*slot);
        *slot = 0;
    }
}

TEST(ServerWithHandler, OffersAClosedPeerAfterEveryWaitUntilTheSlotIsFreed) {
    g_offered.clear();
    ASSERT_EQ(intercom_svr_init(kIndex, close_on_third_offer), 0);
    int client = intercom_cli_init(kIndex);
    ASSERT_GT(client, 0);
    ASSERT_EQ(serve_once(5000), 1);
    ASSERT_GT(intercom_pool.client_fd[0], 0);
    int accepted = intercom_pool.client_fd[0];
    close(client);

    // End of file stays readable however often it is seen, so these passes make calls 1, 2 and 3.
    // The third frees slot 0, after which a further wait finds nothing.
    for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(serve_once(5000), 1);
    EXPECT_EQ(g_offered, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(intercom_pool.client_fd[0], 0);
    EXPECT_FALSE(is_open(accepted));
    EXPECT_EQ(serve_once(0), 0);
    EXPECT_EQ(g_calls, 3);
}

TEST_F(Server, SetupAddsToTheCallersSetWithoutClearingItAndReportsTheHighestDescriptor) {
    intercom_pool.client_fd[4] = idle_fd();
    intercom_pool.client_fd[6] = -1;  // free slots are not added
    fd_set set;
    FD_ZERO(&set);
    int own = idle_fd();
    FD_SET(own, &set);
    // Seeded with the caller's own descriptor, so the result has to be the maximum over both
    // sides.
    int max_fd = own;
    intercom_svr_setup_fd(&set, &max_fd);
    EXPECT_TRUE(FD_ISSET(own, &set));
    EXPECT_TRUE(FD_ISSET(intercom_pool.listen_fd, &set));
    EXPECT_TRUE(FD_ISSET(intercom_pool.client_fd[4], &set));
    // Free slots hold 0, so adding them unchecked would put standard input into the set.
    EXPECT_FALSE(FD_ISSET(0, &set));
    int highest = std::max({own, intercom_pool.listen_fd, intercom_pool.client_fd[4]});
    EXPECT_EQ(max_fd, highest);

    int large = FD_SETSIZE - 1;
    intercom_svr_setup_fd(&set, &large);
    EXPECT_EQ(large, FD_SETSIZE - 1) << "max_fd is only raised";
}

TEST_F(Server, NeverTouchesADescriptorSetBeyondItsSize) {
    // A slot whose descriptor a set cannot hold is neither added nor looked
    // up (AddressSanitizer would see the access past the set).
    intercom_pool.client_fd[0] = FD_SETSIZE + 100;
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    intercom_svr_setup_fd(&set, &max_fd);
    // The oversized number in slot 0 must not reach max_fd either; only the listener counts.
    EXPECT_EQ(max_fd, intercom_pool.listen_fd);
    // With all bits set every descriptor looks readable, so only a range check keeps slot 0 from
    // being looked up and offered.
    std::memset(&set, 0xff, sizeof set);
    intercom_pool.listen_fd = -1;  // nothing to accept
    intercom_svr_chk_fd(&set);
    EXPECT_TRUE(g_offered.empty());
    EXPECT_EQ(intercom_pool.client_fd[0], FD_SETSIZE + 100);
}

TEST(ServerInit, ReplacesAStaleSocketFileAndBindsAgain) {
    // A socket file left by an earlier run: bound, then its process ended.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kPath);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket leaves its file behind, and a new bind to that path fails until
    // the file is removed.
    close(stale);

    ASSERT_EQ(intercom_svr_init(kIndex, nullptr), 0);
    int client = intercom_cli_init(kIndex);
    EXPECT_GT(client, 0);
    EXPECT_EQ(serve_once(5000), 1);
    EXPECT_GT(intercom_pool.client_fd[0], 0);
}

TEST(ServerInit, ClearsThePoolWithoutClosingWhatItHeld) {
    ASSERT_EQ(intercom_svr_init(kIndex, record), 0);
    int first_listener = intercom_pool.listen_fd;
    intercom_pool.client_fd[2] = idle_fd();
    int held = intercom_pool.client_fd[2];
    ASSERT_EQ(intercom_svr_init(kIndex + 1, nullptr), 0);
    EXPECT_EQ(intercom_pool.client_fd[2], 0);
    EXPECT_EQ(intercom_pool.on_readable, nullptr);
    // The first listener is still open, so its number cannot be handed out again and the new one
    // must differ.
    EXPECT_NE(intercom_pool.listen_fd, first_listener);
    EXPECT_TRUE(is_open(first_listener));
    EXPECT_TRUE(is_open(held));
}

TEST(ServerInit, FailedBindKeepsTheSocketAndTheHandler) {
    ASSERT_EQ(mkdir(kPath, 0755), 0);  // cannot be removed as a file, so bind fails
    EXPECT_EQ(intercom_svr_init(kIndex, record), -1);
    // The call returns -1, yet the unbound socket stays in the pool, unlike the refusal of a too
    // large descriptor below.
    EXPECT_GT(intercom_pool.listen_fd, 0);
    EXPECT_TRUE(is_open(intercom_pool.listen_fd));
    EXPECT_EQ(intercom_pool.on_readable, &record);
}

TEST(ServerInit, FailedSocketCreationLeavesTheNegativeResult) {
    int rc = 0;
    {
        NoNewDescriptors limit;
        rc = intercom_svr_init(kIndex, record);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_LT(intercom_pool.listen_fd, 0);
    EXPECT_EQ(intercom_pool.on_readable, &record);
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    intercom_svr_setup_fd(&set, &max_fd);
    // A negative listener is skipped just as a free slot is, so max_fd keeps its starting value.
    EXPECT_EQ(max_fd, -1);
}

TEST(ServerInit, RefusesAListeningDescriptorNoSetCanHoldWithOneLine) {
    // Every descriptor below FD_SETSIZE taken, as in a process with more
    // than a thousand open files: the socket would come out above the set.
    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    // The 16 extra descriptors let the socket be created above the set's range instead of failing
    // at the process limit. The soft limit is raised only if it is too low and the hard limit
    // allows it.
    if (saved_limit.rlim_cur < FD_SETSIZE + 16 && saved_limit.rlim_max >= FD_SETSIZE + 16) {
        rlimit more = saved_limit;
        more.rlim_cur = FD_SETSIZE + 16;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    std::vector<int> held;
    // open returns the lowest free number, so the loop closes every gap until a number reaches
    // FD_SETSIZE or open fails.
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && fd < FD_SETSIZE; fd = open("/dev/null", O_RDONLY))
        held.push_back(fd);
    if (held.empty() || held.back() < FD_SETSIZE - 1) {
        for (int fd : held) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_limit);
        GTEST_SKIP() << "the descriptor limit is below FD_SETSIZE";
    }
    int rc = 0, err = 0;
    std::string err_text;
    // Counted before standard error is redirected and again after it is restored, so a difference
    // can only come from the init call.
    const int fds_before = open_fd_count();
    {
        int saved = dup(2);
        std::string log = write_temp_file("svr_init.err", "");
        int fd = open(log.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        dup2(fd, 2);
        close(fd);
        std::string out = capture_stdout([&] {
            rc = intercom_svr_init(kIndex, record);
            // errno is copied at once, before the calls that restore the streams can change it.
            err = errno;
        });
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(out, "") << "nothing on standard output";
        err_text = read_file(log);
    }
    const int fds_after = open_fd_count();
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EMFILE);
    EXPECT_EQ(std::count(err_text.begin(), err_text.end(), '\n'), 1) << err_text;
    EXPECT_NE(err_text.find("intercom_svr_init"), std::string::npos) << err_text;
    EXPECT_LE(intercom_pool.listen_fd, 0) << "no listening socket is kept";
    EXPECT_EQ(intercom_pool.on_readable, &record);
    EXPECT_EQ(fds_after, fds_before) << "the socket is closed";
    struct stat st{};
    EXPECT_NE(stat(kPath, &st), 0) << "the path is left alone";
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    intercom_svr_setup_fd(&set, &max_fd);
    EXPECT_EQ(max_fd, -1);
}

// Descriptor 0 means "none" in the pool and failure to a sender, so a daemon
// with standard input closed must never get a socket there.
TEST(DescriptorZero, NoSocketOfTheChannelComesOutAsDescriptorZero) {
    // Once closed, 0 is the lowest free number, which the next new descriptor would normally
    // receive.
    close(0);
    ASSERT_EQ(intercom_svr_init(kIndex, record), 0);
    EXPECT_GT(intercom_pool.listen_fd, 0);
    // Descriptor 0 must also be free again afterwards, so a placeholder opened there may not be
    // left behind.
    EXPECT_FALSE(is_open(0));
    EXPECT_TRUE(is_nonblocking(intercom_pool.listen_fd));

    int client = intercom_cli_init(kIndex);
    EXPECT_GT(client, 0);
    EXPECT_FALSE(is_open(0));

    ASSERT_EQ(serve_once(5000), 1);
    int accepted = intercom_pool.client_fd[0];
    EXPECT_GT(accepted, 0);
    EXPECT_FALSE(is_open(0));
    EXPECT_FALSE(is_nonblocking(accepted));
    char c = 'z', got = 0;
    ASSERT_EQ(write(client, &c, 1), 1);
    ASSERT_EQ(read(accepted, &got, 1), 1);
    EXPECT_EQ(got, 'z');
}

}  // namespace
