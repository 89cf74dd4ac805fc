// Typed points: names for values in the exchange, read from a points file.
//
// A points file is plain text, one point a line, '#' starts a comment,
// blank lines are ignored:
//
//   NAME PROTOCOL in|out OFFSET TYPE [key=value ...]
//
// This module knows nothing of the library: it parses the file, and turns a
// typed value into the raw bytes of a point and back.  Every tool, the
// bridge and the web view use it, so that a point means the same to all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace points {

// The limits of the format.
constexpr int kMaxProtocols = 6;            // PROTOCOL is 0..5
constexpr int kOutMemSize = 4096;           // an out point lies in the output memory
constexpr int64_t kMaxInputOffset = 0x7fffffff;  // an in point's last byte at most this
constexpr int kMaxBlob = 256;               // bytes:N and string:N take N from 1 to this
constexpr size_t kMaxName = 128;
constexpr size_t kMaxLine = 4096;           // characters of one line
constexpr size_t kMaxFileBytes = 1 << 20;   // a points file is read up to 1 MiB
constexpr int64_t kMaxMilliseconds = 86400000;  // period= and timeout= up to a day

enum class Direction { in, out };

enum class Type { boolean, u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, bytes, string };

// What a value of a point is.  Integers without scale and offset stay
// exact: int64_t, or uint64_t for a u64; a scaled integer, a float and a
// number of any type with scale or offset are double; bytes:N is Bytes and
// string:N is std::string.
using Bytes = std::vector<uint8_t>;
using Value = std::variant<bool, int64_t, uint64_t, double, Bytes, std::string>;

struct Point {
    int line = 0;  // where the point stands in its file
    std::string name;
    int protocol = 0;
    Direction direction = Direction::in;
    int64_t offset = 0;  // of the first byte: input address (in) or output memory (out)
    Type type = Type::u8;
    int size = 1;   // bytes the point covers
    int bit = -1;   // bool: bit 0..7 of its byte (least significant first)
    // order[i] is the place, in the most-significant-first value, of the
    // byte stored at offset + i ("ABCD": order {0,1,2,3}).  Empty for
    // types of one byte, bytes and string.
    std::vector<uint8_t> order;
    std::string order_name;  // as written, or the default
    double scale = 1.0;
    double add = 0.0;   // the key offset=: value = raw * scale + add
    bool scaled = false;  // scale= or offset= given: the value is a double
    std::string unit;
    std::string desc;
    std::optional<double> min, max;
    // Kept for the tools that use them (the bridge): a change smaller than
    // deadband is not published, period is the publishing interval,
    // timeout the supervision time of an out point and fallback its value
    // when expired.
    std::optional<double> deadband;
    bool deadband_percent = false;  // deadband=N%: N % of the value last published
    std::optional<int64_t> period_ms;
    std::optional<int64_t> timeout_ms;
    std::optional<Value> fallback;
    std::string fallback_text;

    // The last byte's offset, and whether the point covers whole bytes.
    int64_t last() const { return offset + size - 1; }
};

struct Error {
    int line;  // 0: the file as a whole (cannot be read, too long)
    std::string reason;
};

struct File {
    std::vector<Point> points;  // empty whenever errors is not
    std::vector<Error> errors;
    bool ok() const { return errors.empty(); }
    const Point *find(std::string_view name) const;
};

// Parses the text of a points file.  Every bad line is reported with its
// number and a reason; a file with any error yields no points at all.
File parse_text(std::string_view text);

// Reads and parses a points file ("-" is standard input).  A file that
// cannot be read, or longer than kMaxFileBytes, is one error of line 0.
File parse_file(const std::string &path);

// "f32", "bool", "bytes:16".
std::string type_name(const Point &p);
const char *direction_name(Direction d);

// Turns the text of a value (a command line's NAME=VALUE, a line of the
// bridge) into a value of the point: true/false/1/0/on/off for bool,
// decimal or 0x-hexadecimal integers, decimal reals (also nan, inf, -inf)
// for floats and scaled points, hexadecimal digits (two a byte, exactly N
// bytes) for bytes:N, the text itself for string:N.  False with why when
// the text is none of these; the range is checked by encode.
bool parse_value(const Point &p, std::string_view text, Value &value, std::string &why);

// The value as text, the way parse_value reads it back: true/false,
// integers in decimal, reals in the shortest form that reads back the same
// (nan, inf, -inf), bytes as hexadecimal digits, strings as they are.
std::string format_value(const Point &p, const Value &value);

// Writes value into raw, the point's size bytes as they lie in memory.
// raw holds the present bytes on entry: a bool changes only its bit.
// Numbers of any kind are accepted where they fit: an integer for a float
// point, a real with no fraction for an unscaled integer point.  Refused,
// with raw untouched and why set, is a value that does not fit the raw
// type after scale and offset, lies outside min/max, has the wrong kind,
// or (bytes, string) the wrong length.
bool encode(const Point &p, const Value &value, uint8_t *raw, std::string &why);

// The value of the point's raw bytes (size bytes from raw).
Value decode(const Point &p, const uint8_t *raw);

// The value as a double, for comparisons (deadband, min/max); NaN for
// bytes and strings.
double as_double(const Value &value);

}  // namespace points
