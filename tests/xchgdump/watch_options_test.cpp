// xchgdump --watch with a points file, a count, a time-out, filters and the
// forms of a line's time.
#include <time.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "watch_fixture.h"

using namespace bxtest;

namespace {

// temp reaches output 0..1 of protocol 1 through the first entry; flag is
// one bit of output byte 2; level lies in the supervised range 8..9; other
// is in the memory of protocol 0.
const char kPoints[] =
    "temp  0 in 0   u16 unit=degC\n"
    "flag  1 out 2  bool bit=0\n"
    "level 1 out 8  u16\n"
    "other 0 out 20 u8\n";

// Watches decoded points instead of byte ranges, on the memories and the table that the base
// fixture sets up.
class WatchPoints : public WatchTest {
protected:
    void SetUp() override {
        WatchTest::SetUp();
        points = write_temp_file("watch.points", kPoints);
    }

    // The line without its time and the age, which the clock decides.
    static std::string settled(const std::string &line) {
        // Only the text of the form ", age 12 ms" is cut, so the supervision state next to it is
        // still compared.
        return std::regex_replace(untimed(line), std::regex(", age [0-9]+ ms"), "");
    }

    std::string points;
};

// A line is read after each change and before the next one, so a change that printed a surplus
// line would shift the following comparisons and fail them.
TEST_F(WatchPoints, ALinePerChangeOfAValueOrItsState) {
    struct Step {
        const char *what;
        std::function<void()> change;
        const char *line;
    };
    // The steps work on the same memory and depend on their order: the last one moves only the
    // stamps 70000 ms back, past the 60000 ms of the range, and expects the 7 stored by the step
    // before it. In the first, the bytes 01 02 are read high byte first, giving 258.
    const Step steps[] = {
        {"an in point, where its entry puts it", [&] { write(0, {0x01, 0x02}); },
         "temp = 258 degC  (0102 at output 0..1 of protocol 1, unsupervised)"},
        // A line for flag would come before other's, in the same poll or
        // an earlier one.
        {"a bit beside a bool", [&] { write(2, {0x02}), mem_of(0)->output_mem[20] = 0x2a; },
         "other = 42  (2a at output 20..20 of protocol 0, unsupervised)"},
        {"the bool's own bit", [&] { write(2, {0x03}); },
         "flag = true  (03 at output 2..2 of protocol 1, unsupervised)"},
        {"a supervised point", [&] { write(8, {0x00, 0x07}); },
         "level = 7  (0007 at output 8..9 of protocol 1, fresh)"},
        {"the same value, now expired",
         [&] { mem->out_ctl[8].update_ms = mem->out_ctl[9].update_ms = sys_clock_ms() - 70000; },
         "level = 7  (0007 at output 8..9 of protocol 1, expired)"},
    };
    // The watch has to be ready before the first step, because it prints changes and not what it
    // finds at its start.
    auto watch = start_watch({"--watch=1", "--points", points});
    for (const Step &s : steps) {
        s.change();
        EXPECT_EQ(settled(watch->line()), s.line) << s.what;
    }
    // Without a count the watch runs on until a signal, which is a normal end with status 0.
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->wait(), 0);
}

// Each watch stops by itself after its count of changes, having shown only
// the points its filters let through.
TEST_F(WatchPoints, FiltersAndACountThatEndsTheWatch) {
    // The arguments are put behind the common ones; the lines hold just name and value, and their
    // order does not matter.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The same writes are made for all cases, and only the filters differ. A protocol filter goes
    // by the protocol in the points file: temp passes with protocol 0 although its bytes lie in
    // the outputs of protocol 1, and it is missing with -p 1.
    const Case cases[] = {
        {{"--point", "flag", "--count", "1"}, {"flag = true"}},
        {{"--point", "flag", "--point", "other", "--count", "2"}, {"flag = true", "other = 9"}},
        {{"-p", "1", "--count", "1"}, {"flag = true"}},
        {{"--protocol", "0", "--count", "2"}, {"temp = 5 degC", "other = 9"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--watch=1", "--points", points};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto watch = start_watch(args);
        write(0, {0x00, 0x05});  // temp
        write(2, {0x01});        // flag
        ProtoMem *other = mem_of(0);
        // Only the value is stored here, without a new stamp; the points watch has to report it
        // all the same.
        other->output_mem[20] = 9;
        // One poll may see the writes before and after another: the lines
        // come in either order.
        std::vector<std::string> got;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            std::string line = settled(watch->line());
            // Cuts at the two blanks before the parenthesis, so "temp = 5 degC  (0005 at ..." is
            // kept as "temp = 5 degC".
            got.push_back(line.substr(0, line.find("  (")));
        }
        std::vector<std::string> want = c.lines;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(watch->wait(), 0) << c.args[0] << " " << c.args[1];
        // Starts as true so that the check below passes only if reading the line clears it, which
        // shows that the output has ended and no surplus line came.
        bool more = true;
        std::string rest = watch->line(1000, &more);
        EXPECT_FALSE(more) << rest;
        // Back to the start for the next case.
        write(0, {0x00, 0x00});
        // The watch of this case has ended, so these resets are printed nowhere. They are needed
        // because the next case writes the same values, which would otherwise be no change.
        write(2, {0x00});
        other->output_mem[20] = 0;
    }
}

TEST_F(WatchPoints, JsonLinesCarryThePointAndItsState) {
    auto watch = start_watch({"--watch=1", "--points", points, "--json", "--count", "1"});
    write(2, {0x01});
    std::string line = watch->line();
    std::smatch m;
    // The time differs from run to run, so the pattern asks only for digits there and captures the
    // rest of the object for an exact comparison.
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\{"time_us":[0-9]+,(.*))"))) << line;
    EXPECT_EQ(m[1].str(),
              "\"name\":\"flag\",\"protocol\":1,\"direction\":\"out\",\"offset\":2,\"type\":\"bool\",\"value\":true,"
              "\"value_text\":\"true\",\"unit\":\"\",\"raw\":\"01\",\"where\":\"output 2..2 of protocol 1\","
              "\"state\":\"unsupervised\"}");
    EXPECT_EQ(watch->wait(), 0);
}

// Nothing changes: both watches give up with status 3 and say why.
TEST_F(WatchPoints, ATimeoutWithoutAChangeEndsWithStatus3) {
    const std::vector<std::string> cases[] = {
        {"--watch=1", "--timeout", "30"},
        {"--watch=1", "--points", points, "--timeout", "30"},
    };
    for (const auto &args : cases) {
        RunResult r = xchgdump(args);
        EXPECT_EQ(r.status, 3) << args[1];
        // The message is searched for and not compared whole, as the watch also writes its
        // starting line to standard error.
        EXPECT_NE(r.err.find("xchgdump: no change within 30 ms\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Milliseconds since the epoch from the system-wide clock, so the result can be compared with
// times printed by another process.
int64_t wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Drops the leading plus sign, so "+0.012" gives 0.012; it is meant for the relative and delta
// forms, not for an absolute time.
double seconds_of(const std::string &stamp) { return std::stod(stamp.substr(1)); }

// Makes two changes under each form and checks the shape of both times. Then the absolute time is
// compared with the test's own clock, and the other two with the length of the run.
TEST_F(WatchPoints, TheTimeOfALineInEachForm) {
    const std::string log = "/var/tmp/watch-times.log";
    struct Case {
        const char *form;
        const char *pattern;  // of the time, followed by " 1 0..0 write 01 | "
    };
    const Case cases[] = {
        {"absolute", R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"},
        {"relative", R"(\+\d+\.\d{3})"},
        {"delta", R"(\+\d+\.\d{3})"},
    };
    for (const Case &c : cases) {
        // Taken before the watch starts, while its counterpart is taken after the second line has
        // arrived, so the two enclose the moments of both changes.
        const int64_t started = wall_ms();
        auto watch = start_watch({"--watch=1", "-p", "1", std::string("--time=") + c.form, "--log", log});
        std::vector<std::string> stamps;
        // The values differ, so both changes are reported as writes and not as touches; reading a
        // line before the next store keeps the two from merging into one.
        for (uint8_t v : {1, 2}) {
            write(0, {v});
            std::string line = watch->line();
            std::smatch m;
            // The patterns contain no group of their own, so the first group of the match is the
            // whole time and nothing else.
            ASSERT_TRUE(std::regex_search(line, m, std::regex(std::string("^(") + c.pattern + ") 1 0\\.\\.0 write ")))
                << c.form << ": " << line;
            stamps.push_back(m[1].str());
        }
        const int64_t ended = wall_ms();
        watch->signal(SIGINT);
        EXPECT_EQ(watch->wait(), 0);
        if (std::string(c.form) == "absolute") {
            struct tm tm = {};
            // Parsing stops at the decimal point, which is at index 19 of a time such as
            // 2024-01-02T03:04:05.678Z; the three digits from index 20 on are the milliseconds.
            // The conversion below has to read the fields as UTC, as the Z says, and not as local
            // time.
            ASSERT_NE(strptime(stamps[0].c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
            const int64_t at = static_cast<int64_t>(timegm(&tm)) * 1000 + std::stoi(stamps[0].substr(20, 3));
            EXPECT_GE(at, started - 1000);
            EXPECT_LE(at, ended + 1000);
        } else {
            // Neither can be longer than the whole run; relative grows.
            for (const std::string &s : stamps) EXPECT_LE(seconds_of(s), (ended - started) / 1000.0 + 1) << s;
            if (std::string(c.form) == "relative") {
                // Equal times are allowed, because two changes can fall within the same printed
                // millisecond.
                EXPECT_LE(seconds_of(stamps[0]), seconds_of(stamps[1]));
            }
        }
        // The log keeps the form its replay reads.
        std::string logged = read_file(log);
        EXPECT_TRUE(std::regex_search(logged, std::regex(R"(^\(\d+\.\d{6}\) 1 0\.\.0 write 01 \|)"))) << logged;
    }
}

TEST_F(WatchPoints, JsonLinesCarryTheChosenTimeToo) {
    // The numeric time_us stays in the object, and the chosen form is added beside it as a string.
    auto watch = start_watch({"--watch=1", "-p", "1", "--json", "--time=relative", "--count", "1"});
    write(0, {1});
    EXPECT_TRUE(std::regex_search(watch->line(), std::regex(R"(^\{"time_us":\d+,"time":"\+\d+\.\d{3}","protocol":1,)")));
    EXPECT_EQ(watch->wait(), 0);
}

TEST_F(WatchPoints, BadOptionsAreRefusedWithNothingWatched) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The refused numbers lie just outside the range: 0 is one below the least value, and
    // 2147483648 one above the greatest.
    const Case cases[] = {
        {{"--watch", "--count", "0"}, 1, "xchgdump: bad --count '0': a number from 1 to 2147483647\n"},
        {{"--watch", "--timeout", "2147483648"}, 1,
         "xchgdump: bad --timeout '2147483648': a number of ms from 1 to 2147483647\n"},
        {{"--watch", "--time=iso"}, 1, "xchgdump: bad --time 'iso': absolute, relative or delta\n"},
        {{"--count", "1"}, 1, "xchgdump: --count, --timeout, --time and --point go with --watch\n"},
        {{"--health", "--watch", "--timeout", "5"}, 1,
         "xchgdump: --count, --timeout, --time and --point go with --watch\n"},
        {{"--watch", "--point", "flag"}, 1, "xchgdump: --point goes with --points\n"},
        {{"--watch", "--points", points, "--bytes", "0:4"}, 1,
         "xchgdump: --watch --points takes only -p, --point, --count, --timeout, --time and --json\n"},
        {{"--watch", "--points", points, "--point", "nope"}, 1,
         "xchgdump: no point 'nope' in " + points + "\n"},
    };
    for (const Case &c : cases) {
        RunResult r = xchgdump(c.args);
        // The second argument names the case in a failure, so a new case needs at least two
        // arguments.
        EXPECT_EQ(r.status, c.status) << c.args[1];
        // Only the first line is compared, its newline included. If there is no newline, npos + 1
        // wraps to 0 and the comparison is made with an empty string, which fails.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
