// xchgdump --points: the decoded values of a points file with their
// supervision state, as text and JSON; --check --points: which entries each
// point reaches, and the points that reach nobody.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "run_xchgdump.h"

using namespace bxtest;

namespace {

// The four points take different ways through the tool: two inputs of protocol 0 that the single
// table entry copies to protocol 1, an output beyond that entry, and an input that no entry maps.
// One test stores raw bytes in protocol 1's output memory and compares the decoded values as text
// and as JSON. The other checks the same points against a configuration file, with no memory set
// up.
const char kPoints[] =
    "temp  0 in 0   f32 order=CDAB unit=degC\n"
    "valve 0 in 4   bool bit=1\n"
    "level 1 out 8  i16 scale=0.1\n"
    "stray 0 in 200 u8\n";

TEST(PointsDump, ShowsEveryPointDecoded) {
    system_up(2);
    // Eight bytes from input 0 of protocol 0 go to output 0 of protocol 1, so temp is read at
    // outputs 0..3, valve at output 4, and input 200 stays unmapped.
    load_table({{0x10, 0, 0, 1, 0, 8}});
    uint8_t *out = protoOutputMemGet(1);
    ASSERT_NE(out, nullptr);
    const uint8_t temp[] = {0x00, 0x00, 0x41, 0xac, 0x02};  // 21.5 word-swapped, then the valve's byte
    std::copy(temp, temp + 5, out);
    // 0xff85 is -123 as a signed 16-bit number, and the scale 0.1 makes it -12.3.
    out[8] = 0xff;
    out[9] = 0x85;
    std::string points = write_temp_file("g.points", kPoints);
    RunResult r = xchgdump({"--points", points, "--now", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "temp = 21.5 degC  (000041ac at output 0..3 of protocol 1, unsupervised)\n"
              "valve = true  (02 at output 4..4 of protocol 1, unsupervised)\n"
              "level = -12.3  (ff85 at output 8..9 of protocol 1, unsupervised)\n"
              "stray = -  (unmapped)\n");
    // The filter goes by the protocol a point names, not by where its bytes end up: temp and valve
    // lie in protocol 1's outputs but name protocol 0, so level alone is left.
    r = xchgdump({"--points", points, "--json", "--now", "0", "-p", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"now_ms\":0,\"points\":[{\"name\":\"level\",\"protocol\":1,\"direction\":\"out\",\"offset\":8,"
              "\"type\":\"i16\",\"value\":-12.3,\"value_text\":\"-12.3\",\"unit\":\"\",\"raw\":\"ff85\","
              "\"where\":\"output 8..9 of protocol 1\",\"state\":\"unsupervised\"}]}\n");
}

TEST(PointsCheck, SaysWhichEntriesEachPointReaches) {
    std::string cfg = write_temp_file("g.cfg", "0x10 0 0 1 0 8\n");
    std::string points = write_temp_file("g.points", kPoints);
    RunResult r = xchgdump({"--check", cfg, "--points", points, "--fieldbus-num", "2"});
    // The warning for level is not counted as an error; stray is the one error and brings the
    // status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              cfg + ": 1 entry, 0 errors, 0 warnings (fieldbus count 2 from --fieldbus-num)\n" + points +
                  ":1: point temp: entry 0 (tag 10): input 0..3 of protocol 0 -> output 0..3 of protocol 1\n" +
                  points + ":2: point valve: entry 0 (tag 10): input 4..4 of protocol 0 -> output 4..4 of protocol 1\n" +
                  points + ":3: warning: point level: output byte 8 of protocol 1 is mapped by no entry: only its "
                           "owner's fallback can set it\n" +
                  points + ":4: error: point stray reaches nobody: no entry of the exchange table maps input byte "
                           "200 of protocol 0\n" +
                  points + ": 4 points, 1 error\n");
    std::string bad = write_temp_file("bad.points", "x 0 in 0 u7\n");
    r = xchgdump({"--check", cfg, "--points", bad, "--fieldbus-num", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.points:1: type u7 is none of"), std::string::npos) << r.err;
}

}  // namespace
