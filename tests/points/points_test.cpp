// The points file: every type and byte order round-trips through its raw
// bytes, values that do not fit are refused without a byte changed, and a
// bad line is reported with its number while nothing is loaded.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "points.h"

using points::Value;

namespace {

// Checks the points library from both ends: parse_text turns lines into points, and parse_value,
// encode, decode and format_value carry a value between text, Value and raw bytes. Tables of cases
// feed the parameterised tests, and point_of supplies the one parsed point a value test needs,
// recording a failure and returning a default Point if the line yields none. Raw buffers of the
// table tests start filled with 0xa5, so a byte wrongly written or left out stands out. A value
// can be refused by parse_value or by encode, while a single bad line makes parse_text return no
// points at all.
points::Point point_of(const std::string &line) {
    points::File f = points::parse_text(line);
    EXPECT_TRUE(f.ok()) << line << ": " << (f.errors.empty() ? "" : f.errors[0].reason);
    return f.points.empty() ? points::Point{} : f.points[0];
}

// Gives two lower-case digits per byte in memory order, so {0x0a, 0xff} becomes "0aff" and
// compares directly with the raw column.
std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char two[3];
    for (uint8_t x : b) {
        std::snprintf(two, sizeof two, "%02x", x);
        s += two;
    }
    return s;
}

// The raw column shows what order= does: 0x11223344 is stored as 11223344 by default and as
// 33441122 with CDAB. A four-letter order also serves other widths: on a u64 CDAB gives the same
// bytes as GHEFCDAB, and on a u16 DCBA swaps the two bytes.
struct RoundTrip {
    const char *line;   // the point, after "p 0 out 0 "
    const char *value;  // as written on a command line
    // It is empty for nan because a NaN has more than one valid bit pattern.
    const char *raw;    // the bytes in memory, hexadecimal ("" : not checked)
};

// Each type at its extremes, each byte order, floats with NaN and the
// infinities, scaled and offset values below zero.
const RoundTrip kRoundTrips[] = {
    {"u8", "0", "00"},
    {"u8", "255", "ff"},
    {"i8", "-128", "80"},
    {"i8", "127", "7f"},
    {"u16", "65535", "ffff"},
    {"u16", "0x1234", "1234"},
    {"u16 order=BA", "0x1234", "3412"},
    {"u16 order=DCBA", "0x1234", "3412"},
    {"i16", "-32768", "8000"},
    {"i16 order=AB", "32767", "7fff"},
    {"u32", "4294967295", "ffffffff"},
    {"u32", "0x11223344", "11223344"},
    {"u32 order=DCBA", "0x11223344", "44332211"},
    {"u32 order=CDAB", "0x11223344", "33441122"},
    {"u32 order=BADC", "0x11223344", "22114433"},
    {"i32", "-2147483648", "80000000"},
    {"i32 order=DCBA", "2147483647", "ffffff7f"},
    {"u64", "18446744073709551615", "ffffffffffffffff"},
    {"u64", "0x1122334455667788", "1122334455667788"},
    {"u64 order=HGFEDCBA", "0x1122334455667788", "8877665544332211"},
    {"u64 order=GHEFCDAB", "0x1122334455667788", "7788556633441122"},
    {"u64 order=BADCFEHG", "0x1122334455667788", "2211443366558877"},
    {"u64 order=CDAB", "0x1122334455667788", "7788556633441122"},
    {"i64", "-9223372036854775808", "8000000000000000"},
    {"i64 order=DCBA", "9223372036854775807", "ffffffffffffff7f"},
    {"f32", "1.5", "3fc00000"},
    {"f32 order=CDAB", "1.5", "00003fc0"},
    {"f32", "-3.4028235e+38", "ff7fffff"},
    {"f32", "1e-45", "00000001"},
    {"f32", "inf", "7f800000"},
    {"f32", "-inf", "ff800000"},
    {"f32", "nan", ""},
    {"f64", "1.7976931348623157e+308", "7fefffffffffffff"},
    {"f64 order=DCBA", "-2.5", "00000000000004c0"},
    {"f64", "5e-324", "0000000000000001"},
    {"f64", "nan", ""},
    {"f64", "-inf", "fff0000000000000"},
    {"i16 scale=0.1", "-12.3", "ff85"},
    {"i16 scale=0.1", "-3276.8", "8000"},
    {"u16 scale=0.01 offset=-50", "-49.5", "0032"},
    {"i32 scale=2 offset=-1", "-7", "fffffffd"},
    {"u8 scale=0.5", "127.5", "ff"},
    {"f32 scale=10", "-25", "c0200000"},
    {"bytes:3", "00ff10", "00ff10"},
    {"string:6", "abc", "616263000000"},
    {"string:3", "xyz", "78797a"},
};

class PointRoundTrip : public testing::TestWithParam<RoundTrip> {};

// For scaled points the stored number is (value - offset) / scale. With scale=0.01 and offset=-50,
// -49.5 becomes 50 and is stored as 0032; with scale=0.1, -12.3 becomes -123, stored as ff85.
TEST_P(PointRoundTrip, EncodeThenDecodeGivesTheValueBack) {
    const RoundTrip &c = GetParam();
    points::Point p = point_of(std::string("p 0 out 0 ") + c.line);
    Value v;
    std::string why;
    ASSERT_TRUE(points::parse_value(p, c.value, v, why)) << why;
    // The fill makes missing padding visible: "abc" in a string:6 must come out as 616263000000,
    // with the last three bytes cleared by encode.
    std::vector<uint8_t> raw(static_cast<size_t>(p.size), 0xa5);
    ASSERT_TRUE(points::encode(p, v, raw.data(), why)) << why;
    if (*c.raw) {
        EXPECT_EQ(hex(raw), c.raw);
    }
    Value back = points::decode(p, raw.data());
    // A NaN is unequal even to itself, so it is recognised with isnan and the test ends before the
    // comparisons below.
    if (std::holds_alternative<double>(v) && std::isnan(std::get<double>(v))) {
        ASSERT_TRUE(std::holds_alternative<double>(back));
        EXPECT_TRUE(std::isnan(std::get<double>(back)));
        return;
    }
    // The text reads back the same (shortest form), and so does the value.
    EXPECT_EQ(points::format_value(p, back), points::format_value(p, v));
    // The second trip starts from the printed text. It must parse again and encode to the same
    // bytes, which shows that format_value drops nothing the raw form needs.
    Value again;
    ASSERT_TRUE(points::parse_value(p, points::format_value(p, back), again, why)) << why;
    std::vector<uint8_t> raw2(static_cast<size_t>(p.size), 0xa5);
    ASSERT_TRUE(points::encode(p, again, raw2.data(), why)) << why;
    EXPECT_EQ(hex(raw2), hex(raw));
}

// Each table row becomes a test of its own, so a new case needs only a new row.
INSTANTIATE_TEST_SUITE_P(Types, PointRoundTrip, testing::ValuesIn(kRoundTrips));

TEST(PointBool, ChangesOnlyItsBit) {
    for (int bit = 0; bit < 8; ++bit) {
        points::Point p = point_of("valve 1 in 10 bool bit=" + std::to_string(bit));
        // Clear, full and mixed bytes are used so that a change to a neighbouring bit shows. For
        // bit 1 and 0x5a, true leaves 0x5a and false gives 0x58.
        for (uint8_t before : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x5a}}) {
            uint8_t raw = before;
            std::string why;
            ASSERT_TRUE(points::encode(p, true, &raw, why)) << why;
            EXPECT_EQ(raw, before | (1u << bit));
            EXPECT_EQ(std::get<bool>(points::decode(p, &raw)), true);
            ASSERT_TRUE(points::encode(p, false, &raw, why)) << why;
            // raw already holds the result of the first encode, but comparing with before still
            // works because only this one bit may have changed.
            EXPECT_EQ(raw, before & ~(1u << bit));
            EXPECT_EQ(std::get<bool>(points::decode(p, &raw)), false);
        }
    }
}

struct Refusal {
    const char *line;
    const char *value;
    const char *reason;  // a part of the message
};

// Many rows lie one step past a limit, such as 256 for u8. With a scale the limit applies to the
// stored number: 3276.8 at scale=0.1 would be 32768, one more than an i16 holds. nan needs a check
// of its own against max=, since an ordered comparison with it is false.
const Refusal kRefusals[] = {
    {"u8", "256", "does not fit u8"},
    {"u8", "-1", "does not fit"},
    {"i8", "-129", "does not fit"},
    {"u16", "65536", "does not fit"},
    {"i32", "2147483648", "does not fit"},
    {"u32", "-1", "does not fit"},
    {"i64", "9223372036854775808", "does not fit"},
    {"u16", "1.5", "is not an integer"},
    {"u16", "nan", "not a number"},
    {"f32", "1e39", "does not fit f32"},
    {"i16 scale=0.1", "3276.8", "after scale and offset"},
    {"i16 scale=0.1", "-3276.9", "after scale and offset"},
    {"u16 scale=0.1", "-0.1", "after scale and offset"},
    {"u16 scale=0.1", "inf", "not a finite number"},
    {"f32 min=-10 max=10", "10.5", "above max=10"},
    {"f32 min=-10 max=10", "-11", "below min=-10"},
    {"f32 max=10", "nan", "nan lies outside"},
    {"bytes:2", "0011ff", "takes 4 hex digits"},
    {"bytes:2", "zz00", "not hexadecimal"},
    {"string:2", "abc", "at most 2 bytes"},
};

class PointRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(PointRefusal, WritesNothing) {
    const Refusal &c = GetParam();
    points::Point p = point_of(std::string("p 0 out 0 ") + c.line);
    Value v;
    std::string why;
    std::vector<uint8_t> raw(static_cast<size_t>(p.size), 0xa5);
    bool parsed = points::parse_value(p, c.value, v, why);
    if (parsed) {
        // encode is tried only on a value that parsed, and then it has to refuse. Either way why
        // holds the message of the step that said no.
        EXPECT_FALSE(points::encode(p, v, raw.data(), why));
    }
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The whole buffer is compared, so a refusal that comes after some bytes were already written
    // fails as well.
    EXPECT_EQ(raw, std::vector<uint8_t>(static_cast<size_t>(p.size), 0xa5));
}

INSTANTIATE_TEST_SUITE_P(Values, PointRefusal, testing::ValuesIn(kRefusals));

TEST(PointsFile, ReadsEveryPartOfALine) {
    // The text mixes leading spaces, a tab, a trailing comment and a CRLF ending. Two offsets sit
    // at their limits: setpoint fills output bytes 4094 and 4095, and a one-byte u8 still fits at
    // input offset 2147483647, where kBadLines has a u16 refused.
    points::File f = points::parse_text(
        "# the boiler\n"
        "\n"
        "boiler/temp 0 in 100 f32 order=CDAB unit=degC min=-40 max=150 deadband=0.5 period=2s desc=\"flow \\\"A\\\"\"\n"
        "  setpoint\t1 out 4094 i16 scale=0.1 offset=-5 timeout=500ms fallback=-1.5   # comment\n"
        "pump.on 2 out 7 bool bit=3\r\n"
        "serial 3 in 2147483647 u8\n"
        "tag-1 5 out 0 string:16\n");
    // errors[0] is evaluated only if the assertion fails, so the empty list of a good file is not
    // indexed.
    ASSERT_TRUE(f.ok()) << f.errors[0].line << ": " << f.errors[0].reason;
    ASSERT_EQ(f.points.size(), 5u);
    const points::Point &t = f.points[0];
    EXPECT_EQ(t.line, 3);
    EXPECT_EQ(t.name, "boiler/temp");
    EXPECT_EQ(t.direction, points::Direction::in);
    EXPECT_EQ(t.offset, 100);
    EXPECT_EQ(points::type_name(t), "f32");
    EXPECT_EQ(t.order_name, "CDAB");
    EXPECT_EQ(t.unit, "degC");
    // The file itself contains backslashes before the inner quotes; parsing removes them and keeps
    // the quotes.
    EXPECT_EQ(t.desc, "flow \"A\"");
    EXPECT_EQ(t.min, -40);
    EXPECT_EQ(t.max, 150);
    EXPECT_EQ(t.deadband, 0.5);
    // Times are held in milliseconds, so 2s becomes 2000 and 500ms below stays 500.
    EXPECT_EQ(t.period_ms, 2000);
    const points::Point *s = f.find("setpoint");
    // find returns null for an unknown name, so the pointer is checked before it is used.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->protocol, 1);
    // Without order= the name is ABCD, even for this two-byte type.
    EXPECT_EQ(s->order_name, "ABCD");
    EXPECT_EQ(s->timeout_ms, 500);
    ASSERT_TRUE(s->fallback.has_value());
    // The fallback is kept as the value written in the file, not as the stored number, which would
    // be (-1.5 + 5) / 0.1 = 35.
    EXPECT_DOUBLE_EQ(points::as_double(*s->fallback), -1.5);
    EXPECT_EQ(f.find("pump.on")->bit, 3);
    EXPECT_EQ(f.find("tag-1")->size, 16);
    EXPECT_EQ(f.find("nothing"), nullptr);
}

struct BadLine {
    const char *line;
    // Looked for anywhere in the message, so the distinctive part is enough.
    const char *reason;
};

// Each row may contain only one fault, because the test demands exactly one error. Several sit
// just past a limit: protocol 6, bit=8, string:257, and a u16 at output offset 4095, whose second
// byte would be at 4096. A fallback is checked like any value of its point, against both type and
// max=.
const BadLine kBadLines[] = {
    {"a 0 in 0", "needs NAME PROTOCOL"},
    {"a+b 0 in 0 u8", "may hold only"},
    {"a 6 in 0 u8", "protocol 6 is not 0..5"},
    {"a 0 both 0 u8", "neither in nor out"},
    {"a 0 in -1 u8", "not a number from 0"},
    {"a 0 in 0 u128", "type u128 is none"},
    {"a 0 in 0 bytes:0", "type bytes:0"},
    {"a 0 in 0 string:257", "type string:257"},
    {"a 0 out 4095 u16", "do not lie in the output memory"},
    {"a 0 in 2147483647 u16", "pass the input offsets"},
    {"a 0 in 0 bool", "needs bit="},
    {"a 0 in 0 bool bit=8", "bit= must be 0..7"},
    {"a 0 in 0 u16 bit=1", "bit= belongs to a bool"},
    {"a 0 in 0 u32 order=ABC", "not a byte order of 4"},
    {"a 0 in 0 u32 order=AABB", "not a byte order"},
    {"a 0 in 0 u8 order=A", "order= belongs"},
    {"a 0 in 0 string:4 scale=2", "scale= belongs to a number"},
    {"a 0 in 0 u16 scale=0", "must not be 0"},
    {"a 0 in 0 u16 scale=nan", "finite number"},
    {"a 0 in 0 u16 min=5 max=4", "min= is above max="},
    {"a 0 in 0 u16 deadband=-1", "must not be negative"},
    {"a 0 in 0 u16 period=0", "period= must be"},
    {"a 0 in 0 u16 timeout=100000000", "timeout= must be"},
    {"a 0 out 0 u8 fallback=300", "fallback=: a: 300 does not fit"},
    {"a 0 out 0 u8 max=10 fallback=11", "fallback=: a: 11 is above max="},
    {"a 0 in 0 u16 colour=red", "unknown key colour"},
    {"a 0 in 0 u16 unit=C unit=F", "given twice"},
    {"a 0 in 0 u16 plain", "not key=value"},
    {"a 0 in 0 u16 desc=\"open", "not closed"},
};

class PointsBadLine : public testing::TestWithParam<BadLine> {};

TEST_P(PointsBadLine, IsReportedWithItsNumberAndNothingLoads) {
    const BadLine &c = GetParam();
    // The tested line always comes third, as the comment line counts too. Good lines before and
    // after it show that neither is kept once an error is found.
    points::File f = points::parse_text(std::string("good 0 in 0 u8\n# comment\n") + c.line + "\nlater 1 out 0 u8\n");
    ASSERT_EQ(f.errors.size(), 1u) << c.line;
    EXPECT_EQ(f.errors[0].line, 3);
    EXPECT_NE(f.errors[0].reason.find(c.reason), std::string::npos) << f.errors[0].reason;
    EXPECT_TRUE(f.points.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, PointsBadLine, testing::ValuesIn(kBadLines));

TEST(PointsFile, ReportsEveryBadLineAndTakenNames) {
    points::File f = points::parse_text("a 0 in 0 u8\nb 9 in 0 u8\na 1 in 0 u8\n" + std::string(5000, 'x') + "\n");
    ASSERT_EQ(f.errors.size(), 3u);
    EXPECT_EQ(f.errors[0].line, 2);
    EXPECT_EQ(f.errors[1].line, 3);
    // The message points to the line that used the name first, while the error itself carries the
    // number of the repeat.
    EXPECT_NE(f.errors[1].reason.find("taken (line 1)"), std::string::npos) << f.errors[1].reason;
    EXPECT_EQ(f.errors[2].line, 4);
    EXPECT_TRUE(f.points.empty());
}

TEST(PointsFile, AFileThatCannotBeReadIsOneError) {
    points::File f = points::parse_file("/nonexistent/points");
    ASSERT_EQ(f.errors.size(), 1u);
    // Lines count from 1, so 0 marks an error that concerns the file as a whole.
    EXPECT_EQ(f.errors[0].line, 0);
    EXPECT_NE(f.errors[0].reason.find("cannot open"), std::string::npos);
}

}  // namespace
