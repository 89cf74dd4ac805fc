// The whole road, scripted: xchgload loads the demo table, the example
// consumer registers its ranges, xchgsend writes as protocol 0, the
// consumer gets the events and values, xchgdump --watch logs the changes,
// and xchgsend --replay plays the log into a fresh system, where a new
// consumer sees the same values in the same order.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "live_program.h"

using namespace bxtest;

namespace {

// A copy of a file of the tree under /var/tmp: the loader takes names of at
// most 127 characters, and the tree may lie at any path.
std::string short_copy(const char *path) {
    std::string name = path;
    // If the path has no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // kept.
    return write_temp_file(name.substr(name.rfind('/') + 1), read_file(path));
}

const std::string kLog = "/var/tmp/road.log";

// Can be called again within a test to start over from cleared memories. A failed ASSERT leaves
// only this function, not the test.
void load_system() {
    RunResult r = run_program({xchgload_path(), "-c", short_copy(GATEWAY_CFG)}, {"SYSSVC_FIELDBUS_NUM=2"});
    ASSERT_EQ(r.status, 0) << r.err;
}

// "counter (bytes 0..3) = 01 00 00 00" of an event line, or "".
std::string event_value(const std::string &line) {
    // Lines that are not events give an empty string, which next_event takes as the sign to read
    // on.
    if (line.find("] event bits ") == std::string::npos) return {};
    return line.substr(line.find(": ") + 2);
}

// The consumer's next event, skipping its other lines.
std::string next_event(LiveProgram &consumer) {
    // The wait applies to each line read. When nothing comes, a readable text is returned in place
    // of an event, so the comparison in the test fails and shows what was missing.
    for (;;) {
        bool ok = false;
        std::string line = consumer.line(20000, &ok);
        if (!ok) return "(no event)";
        std::string value = event_value(line);
        if (!value.empty()) return value;
    }
}

// One step of the script, with what two independent observers, the watch and the consumer, must
// report for it.
struct Send {
    std::vector<std::string> args;  // of xchgsend
    const char *watched;            // the watch's line for it, without the time
    const char *event;              // the consumer's event, or null for none
};

// The order matters, since each row finds the memory as the rows before left it. Row 3 repeats the
// bytes of row 1 and so shows as a touch, not a write, yet range 0 still gives an event; the touch
// of range 1 in row 5 gives none. Bit 32 is bit 0 of byte 4, and 00100000 counts from the lowest
// bit, which makes 04. Row 4 writes one byte, but the event carries the whole range.
const Send kSends[] = {
    {{"-p", "0", "0", "01000000"}, "1 0..3 write 01 00 00 00 | range 0 key 100 mode 2 | timeout -",
     "counter (bytes 0..3) = 01 00 00 00"},
    {{"-p", "0", "--bits", "32", "00100000"}, "1 4..4 write 04 | range 1 key 101 mode 1 | timeout -",
     "pattern (byte 4) = 04"},
    {{"-p", "0", "0", "01", "00", "00", "00"}, "1 0..3 touch 01 00 00 00 | range 0 key 100 mode 2 | timeout -",
     "counter (bytes 0..3) = 01 00 00 00"},
    {{"-p", "0", "0", "02"}, "1 0..0 write 02 | range 0 key 100 mode 2 | timeout -",
     "counter (bytes 0..3) = 02 00 00 00"},
    {{"-p", "0", "--touch", "4", "1", "1"}, "1 4..4 touch=1 04 | range 1 key 101 mode 1 | timeout - touched 1",
     nullptr},
    {{"-p", "0", "4", "80"}, "1 4..4 write 80 | range 1 key 101 mode 1 | timeout - touched 1",
     "pattern (byte 4) = 80"},
    {{"-p", "0", "8", "12", "34"}, "1 8..9 write 12 34 | range 2 key 102 mode 4 | timeout 1000 fresh",
     "value (bytes 8..9) = 12 34"},
};

TEST(Road, SendWatchAndReplayGiveTheConsumerTheSameValuesInTheSameOrder) {
    load_system();
    std::vector<std::string> seen;
    {
        LiveProgram consumer("consumer", {CONSUMER_PATH});
        // The sends must wait for this line: before it the ranges are not registered and a write
        // would have no range to report.
        consumer.lines_until("] consumer: protocol 1 ready, 3 ranges registered");
        LiveProgram watch("watch", {XCHGDUMP_PATH, "--watch=5", "-p", "1", "--log", kLog});
        // Its first line shows that the watch is running, so the first send is not missed.
        ASSERT_EQ(watch.line(), "xchgdump: watching protocol 1, bytes 0..4095, every 5 ms");

        for (const Send &s : kSends) {
            std::vector<std::string> args = s.args;
            args.insert(args.begin(), XCHGSEND_PATH);
            RunResult r = run_program(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // Waiting for the watch's line before the next send keeps two changes from falling
            // into one 5 ms interval and being logged as one.
            std::string line = watch.line();
            EXPECT_EQ(line.substr(line.find(") ") + 2), s.watched);
            if (s.event != nullptr) {
                seen.push_back(next_event(consumer));
                EXPECT_EQ(seen.back(), s.event);
            }
        }
        // The watch is stopped and waited for before the log is replayed, so the log is complete
        // by then.
        watch.signal(SIGINT);
        EXPECT_EQ(watch.wait(), 0);
        consumer.signal(SIGTERM);
        EXPECT_EQ(consumer.wait(), 0);
    }

    // A fresh system: the loader clears every protocol memory.
    load_system();
    LiveProgram consumer("consumer2", {CONSUMER_PATH});
    consumer.lines_until("] consumer: protocol 1 ready, 3 ranges registered");
    RunResult replay = run_program({XCHGSEND_PATH, "--replay", kLog});
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(replay.err, "");
    std::vector<std::string> replayed;
    // Takes as many events as the first run gave, six, as one of the seven sends has none.
    // Comparing the lists then checks the values and their order together.
    for (size_t i = 0; i < seen.size(); ++i) replayed.push_back(next_event(consumer));
    EXPECT_EQ(replayed, seen);
    consumer.signal(SIGTERM);
    EXPECT_EQ(consumer.wait(), 0);
}

TEST(Road, ReplayKeepsTheSpacingOfTheLog) {
    load_system();
    LiveProgram consumer("consumer", {CONSUMER_PATH});
    consumer.lines_until("] consumer: protocol 1 ready, 3 ranges registered");
    // The times count only relative to each other: from 100.0 to 100.3 the replay has to take at
    // least 300 ms. The fallback line between them is reported but not played.
    write_temp_file("spaced.log",
                    "(100.000000) 1 0..3 write 01 00 00 00 | range 0 key 100 mode 2 | timeout -\n"
                    "# a comment, and a line the owner made, which is not played\n"
                    "(100.100000) 1 8..9 fallback ff ff | range 2 key 102 mode 4 | timeout 1000 expired 2\n"
                    "(100.300000) 1 0..3 write 02 00 00 00 | range 0 key 100 mode 2 | timeout -\n");
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_program({XCHGSEND_PATH, "-v", "--replay", "/var/tmp/spaced.log"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "xchgsend: line 1: entry 0 (tag 10): input 0..3 of protocol 0 -> output 0..3 of protocol 1\n"
              "xchgsend: line 3: fallback by the owner, not played\n"
              "xchgsend: line 4: entry 0 (tag 10): input 0..3 of protocol 0 -> output 0..3 of protocol 1\n");
    // Only a lower bound is checked, as a loaded machine may take longer.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(next_event(consumer), "counter (bytes 0..3) = 01 00 00 00");
    EXPECT_EQ(next_event(consumer), "counter (bytes 0..3) = 02 00 00 00");
    consumer.signal(SIGTERM);
    EXPECT_EQ(consumer.wait(), 0);
}

TEST(Road, ABadLogPlaysNothing) {
    load_system();
    struct Case {
        const char *log;
        const char *err;
    };
    // The first log has a valid line before the bad one. It proves that the whole log is checked
    // before playing starts, since otherwise byte 0 would already hold 01. The next two miss the
    // length both ways: bytes 0..3 need four values and 0..1 hold two.
    const Case cases[] = {
        {"(1.000000) 1 0..3 write 01 00 00 00\n(2.000000) 1 20..20 write 01\n",
         "xchgsend: bad.log:2: output byte 20 of protocol 1 is mapped by no entry; nothing played\n"},
        {"(1.000000) 1 0..3 write 01 00 00\n",
         "xchgsend: bad.log:1: 3 bytes for bytes 0..3; nothing played\n"},
        {"(1.000000) 1 0..1 write 01 00 00\n",
         "xchgsend: bad.log:1: more values than bytes 0..1 hold; nothing played\n"},
        {"(1.000000) 2 0..0 write 01\n", "xchgsend: bad.log:1: protocol 2 is not in this system; nothing played\n"},
        {"1.000000 1 0..0 write 01\n",
         "xchgsend: bad.log:1: bad time '1.000000': (SECONDS.MICROSECONDS); nothing played\n"},
        {"(1.000000) 1 0..0 poke 01\n",
         "xchgsend: bad.log:1: bad kind 'poke': write, touch, touch=N, fallback or set; nothing played\n"},
    };
    // The program inherits this directory, so the bare name finds the temporary file and the
    // messages begin with bad.log instead of a full path.
    ASSERT_EQ(chdir("/var/tmp"), 0);
    uint8_t *out = protoOutputMemGet(1);
    ASSERT_NE(out, nullptr);
    for (const Case &c : cases) {
        write_temp_file("bad.log", c.log);
        RunResult r = run_program({XCHGSEND_PATH, "--replay", "bad.log"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The loader cleared this memory and no consumer runs here, so a value other than 0 could
        // only come from a played line.
        EXPECT_EQ(out[0], 0) << "a line of a bad log was played";
    }
}

}  // namespace
