// The bridge's messages without a broker: which set payloads are taken and
// what they write, which are refused and why, and the JSON it publishes.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json_value.h"
#include "message.h"
#include "points.h"

using namespace xchgmqtt;

namespace {

// Tests the bridge's conversions in both directions: set_value turns a payload into the bytes of a
// point, and out_payload turns a decoded value into the published JSON. The table rows hold the
// end of a points line, an input and the expected result, and parameterised tests run through
// them. The points come from the real parser, so rows use the syntax of a points file, and a line
// that does not parse fails the test. The byte buffers hold 8 bytes, which limits the size of a
// point in a row.
points::Point point_of(const std::string &line) {
    points::File f = points::parse_text(line);
    EXPECT_TRUE(f.ok()) << line << ": " << (f.errors.empty() ? "" : f.errors[0].reason);
    return f.points.empty() ? points::Point{} : f.points[0];
}

std::string hex(const uint8_t *b, int n) {
    std::string s;
    // Room for two digits and the terminating NUL.
    char two[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", b[i]);
        s += two;
    }
    return s;
}

struct Taken {
    const char *point;    // after "p 0 in 0 "
    const char *payload;
    const char *raw;      // the bytes written, hexadecimal
};

// With a scale and an offset the stored number is (value - offset) / scale: 21.5 / 0.1 is 215, or
// 0x00d7, and -100 with offset -100 is 0. A number may also come as a string, where "0x10" is 16.
// Text shorter than its point is filled up with zero bytes.
const Taken kTaken[] = {
    {"u8", "7", "07"},
    {"u8", " {\"value\": 255} ", "ff"},
    {"u8", "{\"quality\":\"good\",\"value\":3,\"ts\":null}", "03"},
    {"i16", "-2", "fffe"},
    {"i16 order=BA", "-2", "feff"},
    {"u16 scale=0.1", "21.5", "00d7"},
    {"i16 scale=0.1 offset=-100", "-100", "0000"},
    {"f32", "1.5e0", "3fc00000"},
    {"f32 order=DCBA", "-0.5", "000000bf"},
    {"u64", "18446744073709551615", "ffffffffffffffff"},
    {"u32", "\"0x10\"", "00000010"},
    {"bool bit=2", "true", "04"},
    {"bool bit=2", "{\"value\":false}", "00"},
    {"bool bit=0", "\"on\"", "01"},
    {"string:4", "\"ab\"", "61620000"},
    {"string:4", "\"\\u00e9\"", "c3a90000"},
    {"string:4", "\"\\ud83d\\ude00\"", "f09f9880"},
    {"bytes:2", "\"beef\"", "beef"},
};

class SetTaken : public testing::TestWithParam<Taken> {};

TEST_P(SetTaken, WritesTheEncodedBytes) {
    const Taken &c = GetParam();
    points::Point p = point_of(std::string("p 0 in 0 ") + c.point);
    uint8_t raw[8] = {};
    points::Value v;
    std::string why;
    // Stops here on a refusal, because the bytes compared below mean nothing then.
    ASSERT_TRUE(set_value(p, c.payload, v, raw, why)) << c.payload << ": " << why;
    EXPECT_EQ(hex(raw, p.size), c.raw) << c.payload;
}

INSTANTIATE_TEST_SUITE_P(Payloads, SetTaken, testing::ValuesIn(kTaken));

struct Refused {
    const char *point;
    // A std::string and not a C string, because one row has a NUL inside its payload and needs an
    // explicit length.
    std::string payload;
    const char *reason;  // a part of why
};

// Some rows sit right at a limit: 3276.8 / 0.1 is 32768, one above the largest i16, and the row of
// blanks is one byte too long, so it is refused for its length and not as empty. Of the UTF-8
// rows, c3 28 lacks a continuation byte and c0 af is an overlong form.
const Refused kRefused[] = {
    {"u8", "", "empty"},
    {"u8", "   ", "empty"},
    {"u8", "256", "256"},
    {"u8", "-1", "-1"},
    {"u8", "1.5", "1.5"},
    {"u8", "07", "text after"},
    {"u8", "+1", "not JSON"},
    {"u8", ".5", "not JSON"},
    {"u8", "1.", "not a JSON number"},
    {"u8", "1e", "not a JSON number"},
    {"u8", "NaN", "not JSON"},
    {"u8", "null", "null"},
    {"u8", "[1]", "a number, a boolean or a string"},
    {"u8", "{\"value\":{\"value\":1}}", "a number, a boolean or a string"},
    {"u8", "{\"value\":1,\"value\":2}", "twice"},
    {"u8", "{\"v\":1}", "no \"value\""},
    {"u8", "{\"value\":1", "not a JSON object"},
    {"u8", "{\"value\":1,}", "not a JSON object"},
    {"u8", "1 2", "text after"},
    {"u8", "true", "a boolean does not fit u8"},
    {"u8", "\"abc\"", "abc"},
    {"i16 scale=0.1 min=-50 max=150", "150.1", "above"},
    {"i16 scale=0.1 min=-50 max=150", "-50.5", "below"},
    {"i16 scale=0.1", "3276.8", ""},
    {"bool bit=1", "2", ""},
    {"string:4", "12", "a number does not fit string:4"},
    {"string:4", "\"abcde\"", "at most"},
    {"string:4", "\"a\\u0000\"", "NUL"},
    {"string:4", "\"\\ud800\"", "surrogate"},
    {"string:4", "\"\\x\"", "bad escape"},
    {"string:4", "\"a\nb\"", "control character"},
    {"string:4", "\"\xc3\x28\"", "UTF-8"},
    {"string:4", "\"\xc0\xaf\"", "UTF-8"},
    {"string:4", "\"ab", "not closed"},
    {"bytes:2", "\"bee\"", ""},
    {"u8", std::string(kMaxPayload + 1, ' '), "longer than"},
    {"u8", std::string("1\0", 2), "text after"},
};

class SetRefused : public testing::TestWithParam<Refused> {};

TEST_P(SetRefused, WritesNothingAndSaysWhy) {
    const Refused &c = GetParam();
    points::Point p = point_of(std::string("p 0 in 0 ") + c.point);
    uint8_t raw[8];
    // The filler makes a stray store visible: a refused payload has to leave the whole buffer
    // alone, also beyond the size of the point.
    std::memset(raw, 0xa5, sizeof raw);
    points::Value v;
    std::string why;
    EXPECT_FALSE(set_value(p, c.payload, v, raw, why)) << c.payload;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.payload << ": " << why;
    // An empty expected reason is found in any text, so this is the check that a reason was given
    // at all in those rows.
    EXPECT_FALSE(why.empty());
    for (uint8_t b : raw) EXPECT_EQ(b, 0xa5) << c.payload;
}

INSTANTIATE_TEST_SUITE_P(Payloads, SetRefused, testing::ValuesIn(kRefused));

struct Published {
    const char *point;  // after "p 0 out 0 "
    const char *raw;    // its bytes, hexadecimal
    const char *value;  // the JSON of the value
};

const Published kPublished[] = {
    {"u16", "0102", "258"},
    {"i8", "ff", "-1"},
    {"u16 scale=0.5", "0003", "1.5"},
    {"u16 scale=0.5", "0004", "2.0"},
    {"f32", "c1c80000", "-25.0"},
    {"f32", "7fc00000", "null"},
    {"f32", "7f800000", "null"},
    {"f64", "3ff8000000000000", "1.5"},
    {"u64", "ffffffffffffffff", "18446744073709551615"},
    {"bool bit=7", "80", "true"},
    {"bool bit=6", "80", "false"},
    {"bytes:3", "00ff10", "\"00ff10\""},
    {"string:6", "61225c0a0000", "\"a\\\"\\\\\\n\""},
    {"string:3", "ff4100", "\"\\u00ffA\""},
};

class OutJson : public testing::TestWithParam<Published> {};

TEST_P(OutJson, HoldsTheTypedValue) {
    const Published &c = GetParam();
    points::Point p = point_of(std::string("p 0 out 0 ") + c.point);
    uint8_t raw[8] = {};
    // Takes two digits per byte, byte 1 from characters 2 and 3, so a row needs twice as many
    // digits as its point has bytes.
    for (int i = 0; i < p.size; ++i) raw[i] = static_cast<uint8_t>(std::stoi(std::string(c.raw + 2 * i, 2), nullptr, 16));
    // With age and time both 0, the rest of the message is the same for all rows, and its time is
    // the epoch.
    std::string json = out_payload(p, points::decode(p, raw), false, 0, 0);
    EXPECT_EQ(json, std::string("{\"value\":") + c.value +
                        ",\"quality\":\"good\",\"age_ms\":0,\"ts\":\"1970-01-01T00:00:00.000Z\"}");
}

INSTANTIATE_TEST_SUITE_P(Types, OutJson, testing::ValuesIn(kPublished));

TEST(OutJson, ExpiredCarriesItsAgeAndTheTimeOfItsBytes) {
    points::Point p = point_of("p 0 out 0 u8 timeout=100 fallback=9");
    // The published time is the current time less the age: 1700000000123 - 1500 is 1699999998623,
    // which ends in 22:13:18.623.
    std::string json = out_payload(p, points::Value{int64_t{9}}, true, 1500, 1700000000123);
    EXPECT_EQ(json, "{\"value\":9,\"quality\":\"expired\",\"age_ms\":1500,\"ts\":\"2023-11-14T22:13:18.623Z\"}");
}

TEST(ErrorJson, IsValidJsonWhateverTheReason) {
    // The blank after \x01 matters in the source, since a hexadecimal escape runs on for as long
    // as hexadecimal digits follow.
    EXPECT_EQ(error_payload("a \"quoted\"\x01 reason", 0),
              "{\"error\":\"a \\\"quoted\\\"\\u0001 reason\",\"ts\":\"1970-01-01T00:00:00.000Z\"}");
}

}  // namespace
