// xchgsend --points and --lines: typed values written as the protocol of
// their in point, refused whole when they do not fit; writes read from
// standard input; and a replay from a pipe that is bounded, honours TMPDIR
// and stops on a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

// Protocol 0 input 0..15 goes to output 0..15 of protocol 1, protocol 2
// input 0..3 to output 100..103 of protocol 1.
const char kPoints[] =
    "temp     0 in 0  f32 order=CDAB unit=degC min=-40 max=150\n"
    "setpoint 0 in 4  i16 scale=0.1\n"
    "valve    0 in 6  bool bit=3\n"
    "count    0 in 8  u32 order=DCBA\n"
    "label    2 in 0  string:4\n"
    "unmapped 0 in 64 u8\n"
    "shown    1 out 0 f32 order=CDAB\n";

// Brings up a system with three protocols for each test and gives the tests two tools: send() runs
// the program, and out1 and bytes() show what arrived in the output memory of protocol 1.
class PointsSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        system_up(3);
        // An entry reads as tag, source protocol and byte, target protocol and byte, length. Input
        // byte N of protocol 0 thus shows at out1[N] and that of protocol 2 at out1[100 + N].
        // Input 64 lies outside both entries, which the point unmapped relies on.
        load_table({{0x10, 0, 0, 1, 0, 16}, {0x11, 2, 0, 1, 100, 4}});
        // This points into the shared protocol memory, not at a copy, so what the program writes
        // from its own process can be read here directly.
        out1 = protoOutputMemGet(1);
        ASSERT_NE(out1, nullptr);
        points = write_temp_file("gateway.points", kPoints);
    }
    // The program inherits descriptor 0, so it is swapped for the input file during the run and
    // put back afterwards. Without input the file is empty and a read ends at once.
    RunResult send(std::vector<std::string> args, const std::string &input = {}) {
        args.insert(args.begin(), XCHGSEND_PATH);
        // Standard input of the program: a file with input.
        std::string in = write_temp_file("stdin", input);
        int saved = dup(0);
        int fd = open(in.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        RunResult r = run_program(args);
        dup2(saved, 0);
        close(saved);
        return r;
    }
    std::string bytes(int offset, int n) {
        std::string s;
        char two[3];
        for (int i = 0; i < n; ++i) {
            std::snprintf(two, sizeof two, "%02x", out1[offset + i]);
            s += two;
        }
        return s;
    }
    uint8_t *out1 = nullptr;
    std::string points;
};

TEST_F(PointsSendTest, WritesEachValueAsItsPointSays) {
    // 0x81 has bits 7 and 0 set. Setting bit 3 must give 0x89, and clearing it 0x81 again, so the
    // write may change only its own bit and not the whole byte.
    out1[6] = 0x81;  // the bits beside the valve
    RunResult r = send({"--points", points, "temp=1.5", "setpoint=-12.3", "valve=on", "count=0x11223344",
                        "label=ab"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 1.5 is 3fc00000 as a float, and order CDAB swaps its two halves to 0000 3fc0.
    EXPECT_EQ(bytes(0, 4), "00003fc0");
    // The scale of 0.1 turns -12.3 into the raw value -123, which is ff85 as an i16, high byte
    // first.
    EXPECT_EQ(bytes(4, 2), "ff85");
    EXPECT_EQ(out1[6], 0x89);
    EXPECT_EQ(bytes(8, 4), "44332211");
    // A text shorter than its string:4 field is filled up with zero bytes.
    EXPECT_EQ(bytes(100, 4), "61620000");
    r = send({"--points", points, "valve=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out1[6], 0x81);
}

struct Refused {
    const char *write;
    const char *message;
};

TEST_F(PointsSendTest, RefusesWhatDoesNotFitAndWritesTheRest) {
    // The limits apply at different stages: 151 is compared with max as a typed value, while 4000
    // passes as a number but becomes 40000 after the scale, above the 32767 of an i16.
    const Refused cases[] = {
        {"temp=151", "xchgsend: temp: 151 is above max=150; nothing written\n"},
        {"setpoint=4000", "xchgsend: setpoint: 4000 does not fit the raw i16 after scale and offset; nothing written\n"},
        {"count=-1", "xchgsend: count: -1 does not fit u32; nothing written\n"},
        {"label=abcde", "xchgsend: label holds at most 4 bytes; nothing written\n"},
        {"valve=maybe", "xchgsend: valve: a bool is true/false, on/off or 1/0; nothing written\n"},
        {"shown=1", "xchgsend: shown is an out point: the exchange table writes it; nothing written\n"},
        {"nobody=1", "xchgsend: no point nobody in the points file; nothing written\n"},
        {"temp", "xchgsend: 'temp' is not NAME=VALUE\n"},
        {"unmapped=1", "xchgsend: no entry of the exchange table maps input byte 64 of protocol 0; nothing written\n"},
    };
    for (const Refused &c : cases) {
        // The previous round left count=7 in byte 8; cleared, the byte proves that this round
        // wrote it again.
        std::memset(out1, 0, 16);
        // The bad write comes first, so a program that gave up at the first error would not reach
        // count.
        RunResult r = send({"--points", points, c.write, "count=7"});
        EXPECT_EQ(r.status, 1) << c.write;
        EXPECT_EQ(r.err, c.message) << c.write;
        EXPECT_EQ(bytes(0, 8), "0000000000000000") << c.write;
        EXPECT_EQ(bytes(8, 4), "07000000") << c.write;  // the other write is made
    }
}

TEST_F(PointsSendTest, ABadPointsFileWritesNothing) {
    std::string bad = write_temp_file("bad.points", "a 0 in 0 u8\nb 0 in 1 u9\n");
    RunResult r = send({"--points", bad, "a=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.points:2: type u9 is none of"), std::string::npos) << r.err;
    EXPECT_EQ(out1[0], 0);
}

TEST_F(PointsSendTest, LinesFromStandardInput) {
    RunResult r = send({"--points", points, "--lines"}, "temp=-2.5\n\n# a comment\nbogus\r\ncount=9\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xchgsend: -:4: 'bogus' is not NAME=VALUE\n");
    EXPECT_EQ(bytes(0, 4), "0000c020");
    EXPECT_EQ(bytes(8, 4), "09000000");

    // Each line is an offset and hex bytes, run together or apart: 0a0b fills input 0..1 and 0c 0d
    // fills 2..3, which arrive at output 100..103. Byte 9 is past the four mapped bytes.
    r = send({"-p", "2", "--lines"}, "0 0a0b\n2 0c 0d\n9 01\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xchgsend: no entry of the exchange table maps input byte 9 of protocol 2; nothing written\n");
    EXPECT_EQ(bytes(100, 4), "0a0b0c0d");
}

TEST_F(PointsSendTest, OptionsThatDoNotGoTogether) {
    // In order: nothing to write, a protocol beside points that name their own, writes from both
    // sources, raw bits beside named points, and an empty file name.
    const std::vector<std::vector<std::string>> cases = {
        {"--points", points},
        {"--points", points, "-p", "0", "temp=1"},
        {"--points", points, "--lines", "temp=1"},
        {"--points", points, "--bits", "0", "1"},
        {"--points", ""},
    };
    for (const auto &args : cases) {
        RunResult r = send(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    }
}

// A replay from standard input: the copy it makes to read the log twice.
class ReplayCopyTest : public PointsSendTest {};

TEST_F(ReplayCopyTest, TheCopyGoesIntoTmpdir) {
    std::string input = "# a log\n";
    int saved = dup(0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The few bytes fit into the pipe's buffer, so this does not block although nobody reads yet.
    ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // As long as a write end is open the reader sees no end of input.
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    RunResult r = run_program({XCHGSEND_PATH, "--replay", "-"}, {"TMPDIR=/var/tmp/missing"});
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot make a temporary copy of - in /var/tmp/missing: No such file or directory"),
              std::string::npos)
        << r.err;
}

// A writer that never ends: comment lines, which the replay copies.
Child endless_writer(int fd) {
    return spawn([fd] {
        signal(SIGPIPE, SIG_DFL);
        std::string chunk(65536, '#');
        // Every 1024th character is a newline, the last one at 65535, so each chunk ends a line
        // and the next chunk starts a new comment.
        for (size_t i = 1023; i < chunk.size(); i += 1024) chunk[i] = '\n';
        for (;;)
            if (write(fd, chunk.data(), chunk.size()) < 0) return 0;
    });
}

TEST_F(ReplayCopyTest, AnEndlessPipeStopsAtTheBound) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Child writer = endless_writer(p[1]);
    close(p[1]);
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    RunResult r = run_program({XCHGSEND_PATH, "--replay", "-"}, {"TMPDIR=/var/tmp"});
    dup2(saved, 0);
    close(saved);
    // Ends the writer even when it is blocked on a full pipe that nobody reads any more.
    kill_child(writer, SIGKILL);
    wait_child(writer);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("- is longer than 64 MiB, the most a replay copies"), std::string::npos) << r.err;
}

// Whether the process has its handler of SIGTERM in place.
bool catches_sigterm(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return false;
    char line[256];
    unsigned long long caught = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "SigCgt: %llx", &caught) == 1) break;
    std::fclose(f);
    // The mask has signal n at bit n - 1, so SIGTERM, 15 on Linux, is bit 14. If the line was not
    // found, the mask is 0 and the answer false.
    return (caught >> (SIGTERM - 1)) & 1;
}

TEST_F(ReplayCopyTest, ASignalStopsItWhileThePipeIsSilent) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(0);
    dup2(p[0], 0);
    Child replay = start_program({XCHGSEND_PATH, "--replay", "-"}, {}, "/var/tmp/replay.out");
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(write(p[1], "#\n", 2), 2);
    // The replay is reading once it took the line (an emulator's own
    // handlers show in SigCgt before the program installs its own).
    int waiting = 1;
    // SIGTERM may be sent only when the pipe is empty and the handler is in place; sooner, it
    // would kill the program by its default action. The loop gives up after 10000 rounds of at
    // least 1 ms.
    for (int i = 0; i < 10000 && (waiting > 0 || !catches_sigterm(replay.pid)); ++i) {
        usleep(1000);
        if (ioctl(p[0], FIONREAD, &waiting) != 0) waiting = 0;
    }
    close(p[0]);
    kill_child(replay, SIGTERM);
    int status = wait_child(replay, 10000);
    // Stays open until the program has ended, since closing it earlier could end the input and let
    // the replay finish without the signal.
    close(p[1]);
    EXPECT_EQ(status, 1) << "the replay did not stop on SIGTERM";
    EXPECT_NE(read_file("/var/tmp/replay.out").find("stopped by a signal while reading -; nothing played"),
              std::string::npos);
}

}  // namespace
