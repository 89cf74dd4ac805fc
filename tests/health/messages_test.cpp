// The message handler receives each fixed message line, exactly as
// printed, without its line ending, instead of standard output; NULL gives
// the printing back byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "health_fixture.h"

using namespace bxtest;

namespace {

// Each test registers keep_line with a Lines object, runs library calls with the output streams
// captured, and checks that the lines landed in the object while the stream stayed empty.
// make_messages runs once with the handler and once without, so both ways of delivery are compared
// on the same calls. The library holds a pointer to a Lines on the test's stack, so each test puts
// nullptr back before that object goes out of scope.
struct Lines {
    std::vector<std::string> got;
    // Overwritten by each line, so after a call it holds the errno seen at the last one.
    int errno_seen = 0;
};

extern "C" void keep_line(const char *line, void *arg) {
    auto *l = static_cast<Lines *>(arg);
    l->got.push_back(line);
    l->errno_seen = errno;
    errno = EDOM;  // the library's errno must survive the handler
}

// Makes each fixed message once.
void make_messages() {
    uint8_t byte = 0;
    inputMemWrite(0, 1, &byte);                 // before attaching
    // Fails with two lines and leaves the process unattached, which is why a second run of
    // make_messages starts with the same inputMemWrite line.
    protoMemInit(0);                            // no segments
    TimerSlot *t = proto_create_timer(10, BUSXCHG_TIMER_ONCE, [](uintptr_t) {}, 0);
    // Has to come before free_timer, which then finds the slot already released and reports it.
    proto_delete_timer(t);
    free_timer(t);                              // no longer in use
    busxchg_set_connect_budget_ms(1);
    intercom_cli_init(1);                       // nobody listens
}

TEST(MessageHandler, ReceivesTheExactLinesInsteadOfStandardOutput) {
    Lines lines;
    busxchg_set_message_handler(keep_line, &lines);
    std::string out = capture_stdout(make_messages);
    EXPECT_EQ(out, "");
    const std::string pid = std::to_string(getpid());
    // Five lines from four calls, as protoMemInit gives two.
    const std::vector<std::string> expected = {
        "inputMemWrite() ERROR: Internal memory not initialized! pid=" + pid,
        "shareMemGet(155) ERROR: No such file or directory",
        "protoMemInit() FAILED gProtoExchgTable!",
        "tm is not in use",
        "error: intercom_cli_init, 1980. connect fail.",
    };
    EXPECT_EQ(lines.got, expected);

    // Cleared so that the ENOENT checked below can only come from this call.
    errno = 0;
    lines.got.clear();
    EXPECT_EQ(protoMemInit(0), -1);
    EXPECT_EQ(errno, ENOENT) << "the handler's errno leaked";
    // protoMemInit gives two lines and keep_line leaves EDOM after the first, so ENOENT at the
    // second shows that errno is put right between lines too.
    EXPECT_EQ(lines.errno_seen, ENOENT);

    // The argument stays &lines, so a handler still being called would show up in got.
    busxchg_set_message_handler(nullptr, &lines);
    lines.got.clear();
    out = capture_stdout(make_messages);
    EXPECT_TRUE(lines.got.empty());
    // The endings differ by message, three with \n and two with \r\n; the handler got neither.
    EXPECT_EQ(out, "inputMemWrite() ERROR: Internal memory not initialized! pid=" + pid + "\n" +
                       "shareMemGet(155) ERROR: No such file or directory\n"
                       "protoMemInit() FAILED gProtoExchgTable!\n"
                       "tm is not in use\r\n"
                       "error: intercom_cli_init, 1980. connect fail.\r\n");
}

TEST(MessageHandler, ReceivesTheLinesOfAFailedRangeEvent) {
    system_up(2);
    load_table({{1, 0, 0, 1, 0, 4}});
    // Returns once the owner has exited: its range 0..3 is registered, but nobody listens on its
    // socket.
    start_owner(1, Owner::died);
    ASSERT_EQ(protoMemAttach(0), 0);
    ASSERT_EQ(busxchg_set_connect_budget_ms(20), 0);
    Lines lines;
    busxchg_set_message_handler(keep_line, &lines);
    uint8_t data[4] = {1, 2, 3, 4};
    // The write covers the whole registered range and still returns 0, since a failed event is
    // only reported by message.
    std::string out = capture_stdout([&] { EXPECT_EQ(inputMemWrite(0, 4, data), 0); });
    busxchg_set_message_handler(nullptr, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lines.got, (std::vector<std::string>{"error: intercom_cli_init, 1980. connect fail.",
                                                   "error: SendRangeEvent, 1337 fd -1"}));
}

// The lines the library prints on standard error (a setting it cannot
// use, a socket path another user holds) go to the handler the same way.
struct StderrCase {
    const char *name;
    std::function<bool()> arrange;  // false: this process cannot arrange it
    std::function<void()> act;
    std::string line;
};

TEST(MessageHandler, ReceivesTheStandardErrorLinesToo) {
    const char *const squatted = "/var/tmp/ipc_socket.3";
    const StderrCase cases[] = {
        {"a channel that is none", [] { return setenv("BUSXCHG_CHANNEL", "both", 1) == 0; },
         [] { intercom_svr_init(2, nullptr); },
         "busxchg: BUSXCHG_CHANNEL=both is none of persistent, shared-memory and per-message; per-message is used"},
        {"a clock mode that is none", [] { return setenv("BUSXCHG_CLOCK", "sometimes", 1) == 0; },
         [] { protoMemInit(0); },
         "busxchg: BUSXCHG_CLOCK=sometimes is neither per-call nor per-byte; per-byte is used"},
        {"a socket path of another user",
         [&] {
             const int fd = open(squatted, O_WRONLY | O_CREAT, 0600);
             // Giving the file away needs privilege; without it fchown fails and the case is
             // skipped.
             const bool made = fd >= 0 && fchown(fd, 47031, 47031) == 0;
             if (fd >= 0) close(fd);
             return made;
         },
         [] { intercom_svr_init(3, nullptr); },
         std::string("intercom_svr_init: ") + squatted +
             " is owned by uid 47031, not by this process's uid " + std::to_string(geteuid()) +
             ": refusing to take it over"},
    };
    for (const StderrCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.arrange()) {
            std::printf("skipped: %s cannot be arranged here\n", c.name);
            continue;
        }
        Lines lines;
        busxchg_set_message_handler(keep_line, &lines);
        // Standard output is captured inside and dropped, so err holds standard error alone.
        const std::string err = capture_stderr([&] { capture_stdout(c.act); });
        busxchg_set_message_handler(nullptr, nullptr);
        EXPECT_EQ(err, "");
        ASSERT_FALSE(lines.got.empty());
        // Only the first line is compared because a call may go on to report more, as protoMemInit
        // does without segments.
        EXPECT_EQ(lines.got[0], c.line) << "the first line of the call";
        // Both are cleared so that one case's setting does not reach the next.
        unsetenv("BUSXCHG_CHANNEL");
        unsetenv("BUSXCHG_CLOCK");
    }
}

}  // namespace
