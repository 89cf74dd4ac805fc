// Test main: every test runs in a forked child process of its own, which
// enters its own IPC and mount namespaces, so no test sees the machine's
// live segment keys or /var/tmp, nor what an earlier test left in the
// library's process state, the segments or the socket files (see
// harness.h).  The first process only lists the selected tests, starts
// their children one after the other and sums up.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_syssvc.h"
#include "harness.h"

namespace {

// Exit status of a test child whose test was skipped.
constexpr int kSkippedStatus = 77;

// Passes on what the default printer says about the one test of a child
// and nothing of the program's start, suites and end, which the first
// process reports once for all children.
class OneTestPrinter : public testing::EmptyTestEventListener {
public:
    explicit OneTestPrinter(testing::TestEventListener *inner) : inner_(inner) {}
    ~OneTestPrinter() override { delete inner_; }
    void OnTestStart(const testing::TestInfo &info) override { inner_->OnTestStart(info); }
    void OnTestPartResult(const testing::TestPartResult &result) override { inner_->OnTestPartResult(result); }
    void OnTestEnd(const testing::TestInfo &info) override { inner_->OnTestEnd(info); }

private:
    testing::TestEventListener *inner_;
};

int wait_for(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Full names of the tests the command line selects, in gtest's order, as
// a child lists them with gtest's own filter rules.  False when the
// listing fails.
bool selected_tests(std::vector<std::string> *names) {
    int fd[2];
    if (pipe(fd) != 0) return false;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fd[0]);
        dup2(fd[1], 1);
        close(fd[1]);
        GTEST_FLAG_SET(list_tests, true);
        int rc = RUN_ALL_TESTS();
        std::fflush(nullptr);
        std::exit(rc);
    }
    close(fd[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd[0]);
    if (wait_for(pid) != 0) return false;
    // "Suite." lines, each followed by "  Test" lines; either may end in a
    // "  # ..." comment naming its parameter.
    std::string suite;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        bool test_line = line.rfind("  ", 0) == 0;
        std::string word = line.substr(test_line ? 2 : 0);
        word = word.substr(0, word.find("  #"));
        if (word.empty()) continue;
        if (!test_line)
            suite = word;  // ends in '.'
        else if (!suite.empty())
            names->push_back(suite + word);
    }
    return true;
}

// Runs the one test name in a fresh child; its exit status.
int run_in_child(const std::string &name) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return -1;
    }
    if (pid == 0) {
        bxtest::fake_syssvc_fresh();
        std::string why = bxtest::isolate();
        if (!why.empty()) {
            std::fprintf(stderr, "test isolation failed, refusing to run on the live system: %s\n", why.c_str());
            std::exit(1);
        }
        GTEST_FLAG_SET(filter, name);
        GTEST_FLAG_SET(repeat, 1);
        testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
        listeners.Append(new OneTestPrinter(listeners.Release(listeners.default_result_printer())));
        int rc = RUN_ALL_TESTS();
        if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) rc = kSkippedStatus;
        std::fflush(nullptr);
        // exit, not _exit: the sanitizers' leak check runs at exit.
        std::exit(rc);
    }
    return wait_for(pid);
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    std::vector<std::string> names;
    if (!selected_tests(&names)) {
        std::fprintf(stderr, "cannot list the tests\n");
        return 1;
    }
    const int repeat = GTEST_FLAG_GET(repeat);
    const auto start = std::chrono::steady_clock::now();
    int ran = 0, skipped = 0;
    std::vector<std::string> failed;
    bool stop = false;
    for (int iteration = 0; !stop && (repeat < 0 || iteration < repeat); ++iteration) {
        if (repeat != 1) std::printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
        for (const std::string &name : names) {
            int status = run_in_child(name);
            ++ran;
            if (status == kSkippedStatus) {
                ++skipped;
            } else if (status != 0) {
                // Status 1 is gtest's failure, already reported; anything else
                // comes from a signal or from a check at exit (leaks).
                if (status > 128)
                    std::printf("[  FAILED  ] %s: its process ended by signal %d\n", name.c_str(), status - 128);
                else if (status != 1)
                    std::printf("[  FAILED  ] %s: its process ended with status %d\n", name.c_str(), status);
                failed.push_back(name);
                if (GTEST_FLAG_GET(fail_fast)) {
                    stop = true;
                    break;
                }
            }
        }
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start).count();
    std::printf("[==========] %d tests ran, each in a process of its own. (%lld ms total)\n", ran, ms);
    std::printf("[  PASSED  ] %d tests.\n", ran - skipped - static_cast<int>(failed.size()));
    if (skipped > 0) std::printf("[  SKIPPED ] %d tests.\n", skipped);
    if (!failed.empty()) {
        std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
        for (const std::string &name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
    }
    std::fflush(stdout);
    return failed.empty() ? 0 : 1;
}
