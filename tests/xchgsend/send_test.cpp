// xchgsend: input written with the library's own calls, refused when the
// table does not map it, and nothing of the system cleared or registered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "live_program.h"

using namespace bxtest;

namespace {

RunResult xchgsend(std::vector<std::string> args) {
    args.insert(args.begin(), XCHGSEND_PATH);
    return run_program(args);
}

// Protocol 0 writes bytes 0..3 to protocol 1 and bytes 8..9 to protocols 1
// and 2; nobody has registered a range in the destinations, so writes send
// no events.
class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        system_up(3);
        load_table({{0x10, 0, 0, 1, 0, 4}, {0x12, 0, 8, 1, 8, 2}, {0x13, 0, 8, 2, 100, 2}, {0x20, 1, 0, 0, 0, 4}});
        out1 = protoOutputMemGet(1);
        out2 = protoOutputMemGet(2);
        ASSERT_NE(out1, nullptr);
        ASSERT_NE(out2, nullptr);
    }
    ProtoMem *mem(int i) { return mem_of(i); }
    uint8_t *out1 = nullptr, *out2 = nullptr;
};

TEST_F(SendTest, WritesTheBytesThroughEveryEntryThatHoldsTheOffset) {
    RunResult r = xchgsend({"-p", "0", "8", "ab", "cd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out1[8], 0xab);
    EXPECT_EQ(out1[9], 0xcd);
    EXPECT_EQ(out2[100], 0xab);
    EXPECT_EQ(out2[101], 0xcd);
    EXPECT_NE(mem(1)->out_ctl[8].update_ms, 0);  // the library's write stamped the bytes
}

TEST_F(SendTest, VerboseSaysWhichEntriesTheWriteWentThrough) {
    RunResult r = xchgsend({"-v", "-p", "0", "9", "0x"});
    EXPECT_EQ(r.status, 1);  // "0x" is no byte
    r = xchgsend({"-v", "-p", "0", "9", "77"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "xchgsend: entry 1 (tag 12): input 9..9 of protocol 0 -> output 9..9 of protocol 1\n"
              "xchgsend: entry 2 (tag 13): input 9..9 of protocol 0 -> output 101..101 of protocol 2\n");
    EXPECT_EQ(out1[9], 0x77);
    EXPECT_EQ(out2[101], 0x77);
}

TEST_F(SendTest, GoesThroughTheEntriesTheLibraryWalksAlsoThoseThatReachNoMemory) {
    // Entries the library walks although they write nowhere: a negative
    // destination, and one in force past the loaded ones.
    ProtoExchgTable *table = gProtoExchgTablePtr;
    ASSERT_NE(table, nullptr);
    table->entries[4] = {0x30, 0, 20, -1, 0, 2};
    table->max_entry = 5;
    RunResult r = xchgsend({"-v", "-p", "0", "20", "01", "02"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "xchgsend: entry 4 (tag 30): input 20..21 of protocol 0 -> output 0..1 of protocol -1\n");
    EXPECT_EQ(out1[0], 0);
    // Past fieldbus_num the library stops, and so does xchgsend.
    table->entries[4].dst_protocol = 3;
    r = xchgsend({"-p", "0", "20", "01"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xchgsend: no entry of the exchange table maps input byte 20 of protocol 0; nothing written\n");
}

TEST_F(SendTest, BitsAreWrittenAsInputMemWriteBitWritesThem) {
    // Bits 1 and 2 of the input: memory bits 1 and 2 of byte 0.
    RunResult r = xchgsend({"-p", "0", "--bits", "1", "11"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out1[0], 0x06);  // the rest of the byte is written as 0
    r = xchgsend({"-p", "0", "--bits", "4", "10000001"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(out1[0], 0x10);
    EXPECT_EQ(out1[1], 0x08);
}

TEST_F(SendTest, TouchRefreshesTheStampsAndSetsTheTouchState) {
    RunResult r = xchgsend({"-p", "0", "--touch", "1", "2", "0x101"});
    EXPECT_EQ(r.status, 1);  // TOUCH is one byte
    r = xchgsend({"-p", "0", "--touch", "1", "2", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mem(1)->touch_state[0], 0);
    EXPECT_EQ(mem(1)->touch_state[1], 7);
    EXPECT_EQ(mem(1)->touch_state[2], 7);
    EXPECT_EQ(mem(1)->touch_state[3], 0);
    EXPECT_NE(mem(1)->out_ctl[1].update_ms, 0);
    EXPECT_EQ(mem(1)->out_ctl[3].update_ms, 0);
}

TEST_F(SendTest, GeneratorWritesACounterOrRepeatableRandomBytes) {
    RunResult r = xchgsend({"-p", "0", "--every", "1", "--count", "300", "0", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    const uint8_t counter[4] = {0x2c, 0x01, 0, 0};  // 300, little-endian
    EXPECT_EQ(std::memcmp(out1, counter, 4), 0);

    r = xchgsend({"-p", "0", "--every", "1", "--count", "3", "--random", "--seed", "42", "0", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> first(out1, out1 + 4);
    std::memset(out1, 0, 4);
    r = xchgsend({"-p", "0", "--every", "1", "--count", "3", "--random", "--seed", "42", "0", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::vector<uint8_t>(out1, out1 + 4), first);
    EXPECT_NE(first, std::vector<uint8_t>(4, 0));
}

TEST_F(SendTest, RefusesWritesTheTableDoesNotMapAndWritesNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    };
    const Case cases[] = {
        {{"-p", "0", "2", "01", "02", "03"}, 1,
         "xchgsend: input bytes 4..4 of protocol 0 lie beyond every entry that the write at 2 reaches "
         "(they map 2..3); nothing written\n"},
        {{"-p", "0", "4", "01"}, 1, "xchgsend: no entry of the exchange table maps input byte 4 of protocol 0; "
                                     "nothing written\n"},
        {{"-p", "0", "--bits", "30", "111"}, 1,
         "xchgsend: input bytes 4..4 of protocol 0 lie beyond every entry that the write at 3 reaches "
         "(they map 3..3); nothing written\n"},
        {{"-p", "0", "--touch", "9", "2", "1"}, 1,
         "xchgsend: input bytes 10..10 of protocol 0 lie beyond every entry that the write at 9 reaches "
         "(they map 9..9); nothing written\n"},
        {{"-p", "0", "--every", "1", "--count", "1", "2", "3"}, 1,
         "xchgsend: input bytes 4..4 of protocol 0 lie beyond every entry that the write at 2 reaches "
         "(they map 2..3); nothing written\n"},
        {{"-p", "3", "0", "01"}, 2, "xchgsend: protocol 3 is not in this system (fieldbus_num 3)\n"},
        {{"-p", "6", "0", "01"}, 1, "xchgsend: bad protocol '6': a number from 0 to 5\n"},
        {{"0", "01"}, 1, "xchgsend: -p N is needed: the protocol to write as\n"},
        {{"-p", "0", "0", "123"}, 1, "xchgsend: bad HEXBYTES: two hex digits a byte, at most 4096 bytes\n"},
        {{"-p", "0", "--bits", "0", "102"}, 1, "xchgsend: bad bits '102': 0s and 1s, at most 32768 of them\n"},
        {{"-p", "0", "--touch", "0", "1"}, 1,
         "xchgsend: --touch takes OFFSET (0 or more), LEN (1..4096) and TOUCH (0..255)\n"},
        {{"-p", "0", "--bits", "--touch", "0", "1", "1"}, 1,
         "xchgsend: --bits, --touch, --every, --replay and --points or --lines exclude each other\n"},
        {{"-p", "0", "--count", "3", "0", "01"}, 1, "xchgsend: --count and --random go with --every\n"},
    };
    std::vector<uint8_t> before1(out1, out1 + BUSXCHG_OUT_MEM_SIZE), before2(out2, out2 + BUSXCHG_OUT_MEM_SIZE);
    for (const Case &c : cases) {
        RunResult r = xchgsend(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(std::vector<uint8_t>(out1, out1 + BUSXCHG_OUT_MEM_SIZE), before1);
    EXPECT_EQ(std::vector<uint8_t>(out2, out2 + BUSXCHG_OUT_MEM_SIZE), before2);
}

TEST_F(SendTest, NeverClearsOrRegistersAnything) {
    // The test process is the owner of protocol 0, with a range and status.
    ASSERT_EQ(protoMemInit(0), 0);
    uint8_t init[2] = {1, 2};
    ASSERT_EQ(register_mem_out(5, 0, 2, BUSXCHG_NOTIFY_ALWAYS, init, 1, 0, 0), 0);
    register_mem_done();
    ASSERT_EQ(statusMemWrite(0, 2, "ok"), 0);
    std::vector<uint8_t> own(reinterpret_cast<uint8_t *>(mem(0)), reinterpret_cast<uint8_t *>(mem(0)) + sizeof(ProtoMem));
    std::vector<uint8_t> dst(reinterpret_cast<uint8_t *>(mem(1)), reinterpret_cast<uint8_t *>(mem(1)) + sizeof(ProtoMem));

    RunResult r = xchgsend({"-p", "0", "0", "0000"});  // the values the bytes already hold
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::memcmp(own.data(), mem(0), sizeof(ProtoMem)), 0) << "protocol 0's own memory changed";
    // In the destination only the stamps of the two written bytes moved.
    for (int n : {0, 1}) std::memcpy(&dst[offsetof(ProtoMem, out_ctl) + 16 * n + 8], &mem(1)->out_ctl[n].update_ms, 4);
    EXPECT_EQ(std::memcmp(dst.data(), mem(1), sizeof(ProtoMem)), 0);
}

// A line of the watch for bytes 0..3 of protocol 1 (mapped from protocol
// 0's input 0..3) at the given time.
std::string log_line(const char *time, const char *bytes) {
    return std::string("(") + time + ") 1 0..3 write " + bytes + " | range 0 key 100 mode 2 | timeout -\n";
}

// Runs xchgsend with standard input from stdin_path (or as the test has
// it) in a child of its own, so that the most memory it took can be read.
struct Measured {
    RunResult result;
    long max_rss_kb = -1;
};

Measured xchgsend_measured(std::vector<std::string> args, const char *stdin_path) {
    const std::string out = "/var/tmp/measured.out";
    Child c = spawn([&] {
        if (stdin_path != nullptr) {
            int fd = open(stdin_path, O_RDONLY);
            if (fd < 0 || dup2(fd, 0) != 0) return 99;
        }
        RunResult r = xchgsend(args);
        rusage ru{};
        getrusage(RUSAGE_CHILDREN, &ru);
        std::FILE *f = std::fopen(out.c_str(), "w");
        if (f == nullptr) return 98;
        std::fprintf(f, "%d %ld\n%s", r.status, static_cast<long>(ru.ru_maxrss), r.err.c_str());
        std::fclose(f);
        return 0;
    });
    Measured m;
    if (wait_child(c) != 0) return m;
    std::string text = read_file(out);
    size_t nl = text.find('\n');
    if (nl == std::string::npos || std::sscanf(text.c_str(), "%d %ld", &m.result.status, &m.max_rss_kb) != 2) return m;
    m.result.err = text.substr(nl + 1);
    return m;
}

// A log that cannot be read whole plays nothing: a failed read
// (/proc/self/mem fails its first read with EIO in every process), and an
// input without an end of line, which is read no further than the line
// bound, holding no more than that one line.
TEST_F(SendTest, ReplayOfALogThatCannotBeReadWholePlaysNothing) {
    const std::string good = log_line("1.000000", "01 00 00 00");
    write_temp_file("long.log", good + std::string((size_t{1} << 20) + 1, 'x') + "\n" + good);
    struct Case {
        std::vector<std::string> args;
        const char *stdin_path;
        int status;
        std::string err;
    };
    const std::string too_long = ": line longer than 1048576 bytes; nothing played\n";
    const Case cases[] = {
        {{"--replay", "/proc/self/mem"}, nullptr, 2,
         "xchgsend: cannot read /proc/self/mem: Input/output error; nothing played\n"},
        {{"--replay", "/dev/zero"}, nullptr, 1, "xchgsend: /dev/zero:1" + too_long},
        {{"--replay", "-"}, "/dev/zero", 1, "xchgsend: -:1" + too_long},
        {{"--replay", "/var/tmp/long.log"}, nullptr, 1, "xchgsend: /var/tmp/long.log:2" + too_long},
        {{"--replay", "-"}, "/var/tmp/long.log", 1, "xchgsend: -:2" + too_long},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + (c.stdin_path != nullptr ? std::string(" < ") + c.stdin_path : ""));
        Measured m = xchgsend_measured(c.args, c.stdin_path);
        EXPECT_EQ(m.result.status, c.status);
        EXPECT_EQ(m.result.err, c.err);
        // The line bound and the program, with room for the sanitizers'
        // own memory; an input held whole would take gigabytes.
        EXPECT_LT(m.max_rss_kb, 256 * 1024);
        EXPECT_EQ(out1[0], 0) << "a line was played";
    }
}

// A log from a pipe plays like one from a file; a line that lies before
// the first plays at once.
TEST_F(SendTest, ReplayFromAPipePlaysLikeAFile) {
    const std::string log = log_line("5.000000", "01 00 00 00") + "# comment\n" + log_line("4.000000", "02 03 00 00");
    for (const char *name : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(name);
        std::memset(out1, 0, 4);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        Child c = spawn([&] {
            if (dup2(p[0], 0) != 0) return 99;
            close(p[0]);
            close(p[1]);
            RunResult r = xchgsend({"--replay", name});
            if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
            return r.status;
        });
        close(p[0]);
        ASSERT_EQ(write(p[1], log.data(), log.size()), static_cast<ssize_t>(log.size()));
        close(p[1]);
        EXPECT_EQ(wait_child(c), 0);
        EXPECT_EQ(std::vector<uint8_t>(out1, out1 + 4), (std::vector<uint8_t>{2, 3, 0, 0}));
    }

    // A regular file as standard input, its first line read already by
    // someone else: checked and played from where it stood.
    std::memset(out1, 0, 4);
    const std::string path = write_temp_file("stdin.log", log_line("1.000000", "04 00 00 00") + log);
    Child c = spawn([&] {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) != 0) return 99;
        const off_t first = static_cast<off_t>(log_line("1.000000", "04 00 00 00").size());
        if (lseek(0, first, SEEK_SET) != first) return 98;
        RunResult r = xchgsend({"--replay", "-", "-v"});
        if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
        return r.status == 0 && r.out.find("xchgsend: line 1: entry 0") == 0 ? 0 : 1;
    });
    EXPECT_EQ(wait_child(c), 0);
    EXPECT_EQ(std::vector<uint8_t>(out1, out1 + 4), (std::vector<uint8_t>{2, 3, 0, 0}));
}

// Lines 2^40 s apart: the first plays at once, the second waits (it would
// be due in 34000 years) until the stop, without an overflow of the time
// arithmetic on any system.
TEST_F(SendTest, ReplayOfLinesFarApartWaitsUntilTheStop) {
    write_temp_file("far.log", log_line("0.000000", "01 00 00 00") + log_line("1099511627776.000000", "02 00 00 00"));
    Child replay = start_program({XCHGSEND_PATH, "--replay", "/var/tmp/far.log"}, {}, "/var/tmp/far.out");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out1[0] == 0 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 1);
    ASSERT_EQ(out1[0], 1) << read_file("/var/tmp/far.out");
    kill_child(replay, SIGTERM);
    EXPECT_EQ(wait_child(replay), 0) << read_file("/var/tmp/far.out");
    EXPECT_EQ(out1[0], 1) << "the second line was played";
    EXPECT_EQ(read_file("/var/tmp/far.out"), "");
}

TEST(SendNoSystem, SaysSoWithStatus2) {
    RunResult r = run_program({XCHGSEND_PATH, "-p", "0", "0", "01"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "xchgsend: no exchange table (key 0x999): has xchgload run?\n");
}

TEST(SendHelp, HelpAndVersionGoToStandardOutputWithStatus0) {
    RunResult help = run_program({XCHGSEND_PATH, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: xchgsend -p N [-v] OFFSET HEXBYTES...\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    RunResult version = run_program({XCHGSEND_PATH, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("xchgsend (libbusxchg) ") + BUSXCHG_VERSION_STRING + "\n");
    RunResult bad = run_program({XCHGSEND_PATH, "--no-such-option"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("Usage: xchgsend"), std::string::npos);
}

}  // namespace

namespace {

class SendStop : public SendTest, public ::testing::WithParamInterface<int> {};

TEST_P(SendStop, GeneratorWithoutCountRunsUntilTheSignalAndEndsWithStatus0) {
    LiveProgram gen("gen", {XCHGSEND_PATH, "-v", "-p", "0", "--every", "5", "0", "4"});
    EXPECT_EQ(gen.line(), "xchgsend: entry 0 (tag 10): input 0..3 of protocol 0 -> output 0..3 of protocol 1");
    gen.signal(GetParam());
    EXPECT_EQ(gen.wait(), 0);
    // A count of writes, little-endian on every host.
    const uint32_t counter = static_cast<uint32_t>(out1[0]) | static_cast<uint32_t>(out1[1]) << 8 |
                             static_cast<uint32_t>(out1[2]) << 16 | static_cast<uint32_t>(out1[3]) << 24;
    EXPECT_LT(counter, 100000u);
}

INSTANTIATE_TEST_SUITE_P(Signals, SendStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

}  // namespace
