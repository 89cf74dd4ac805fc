// A client in a process with a periodic signal (10 ms, as protocol processes
// commonly run): whatever the signal's flags, the connection budget ends
// after about ten seconds, against a server whose backlog is full as
// against a path nobody serves, with the one connect-fail message.  Each
// case runs in a child of its own, all at once, so the test takes the ten
// seconds once.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

constexpr int kServed = 2;    // listens, never accepts
constexpr int kUnserved = 3;  // no socket file

struct Outcome {
    int fd;
    int error;
    long ms;
    long signals;
};

volatile sig_atomic_t g_signals = 0;
void on_alarm(int) { g_signals = g_signals + 1; }

struct Case {
    const char *name;
    int protocol;
    int sa_flags;
    int reason;
};

const Case kCases[] = {
    {"backlog full, signal with SA_RESTART", kServed, SA_RESTART, EAGAIN},
    {"backlog full, signal without SA_RESTART", kServed, 0, EAGAIN},
    {"no socket file, signal with SA_RESTART", kUnserved, SA_RESTART, ENOENT},
    {"no socket file, signal without SA_RESTART", kUnserved, 0, ENOENT},
};

TEST(SignalledClient, GivesUpAfterOneBudgetOfAboutTenSecondsWhateverTheSignal) {
    ASSERT_EQ(intercom_svr_init(kServed, nullptr), 0);
    // Connections nobody accepts, until the backlog takes no more.
    std::vector<int> stuffing;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, BUSXCHG_SOCKET_PATH_FMT, kServed);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        stuffing.push_back(fd);
        ASSERT_LT(stuffing.size(), 100u);
    }

    const size_t n = std::size(kCases);
    auto *out = static_cast<Outcome *>(
        mmap(nullptr, n * sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(out, MAP_FAILED);
    std::vector<Child> children;
    std::vector<std::string> logs;
    for (size_t i = 0; i < n; ++i) {
        logs.push_back(write_temp_file("client" + std::to_string(i) + ".out", ""));
        const Case c = kCases[i];
        const std::string log = logs.back();
        children.push_back(spawn([c, log, i, out] {
            int fd = open(log.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || dup2(fd, 1) != 1) return 10;
            close(fd);
            struct sigaction sa{};
            sa.sa_handler = on_alarm;
            sa.sa_flags = c.sa_flags;
            sigemptyset(&sa.sa_mask);
            if (sigaction(SIGALRM, &sa, nullptr) != 0) return 11;
            itimerval every{{0, 10000}, {0, 10000}};
            if (setitimer(ITIMER_REAL, &every, nullptr) != 0) return 12;
            const auto t0 = std::chrono::steady_clock::now();
            out[i].fd = intercom_cli_init(c.protocol);
            out[i].error = errno;
            out[i].ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - t0)
                                              .count());
            itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
            out[i].signals = g_signals;
            fflush(stdout);
            return 0;
        }));
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(kCases[i].name);
        // Without a deadline the client never gives up: the test ends it.
        ASSERT_EQ(wait_child(children[i], 60000), 0) << "the client did not come back within 60 s";
        EXPECT_EQ(out[i].fd, -1);
        EXPECT_EQ(out[i].error, kCases[i].reason) << strerror(out[i].error);
        EXPECT_EQ(read_file(logs[i]), "error: intercom_cli_init, 1980. connect fail.\r\n");
        EXPECT_GE(out[i].ms, 9900) << "the budget is ten seconds of attempts";
        EXPECT_LT(out[i].ms, 20000) << "one budget, not stretched by the signals";
        EXPECT_GT(out[i].signals, 100) << "the signals came";
    }
    munmap(out, n * sizeof(Outcome));
    for (int fd : stuffing) close(fd);
}

}  // namespace
