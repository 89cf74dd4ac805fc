/*
 * Parses the text of a points file into Point records and converts values between text, typed
 * Value and raw bytes. parse_file reads the text and parse_text takes it line by line: split_words
 * makes words, parse_line fills a Point from them, and apply_key handles the optional keys. On the
 * value side, parse_value checks the form of a text and encode checks limits and width before
 * writing; decode and format_value go the opposite way. A Point must be complete, with size, order
 * and bit set, before encode or decode uses it. Nothing is shared between calls, and failures come
 * back as a reason text.
 */
#include "points.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

namespace points {

namespace {

// ---- types ----------------------------------------------------------------

struct TypeInfo {
    const char *name;
    Type type;
    int size;
};

// Sizes are in bytes. bytes:N and string:N are absent because their size comes from the word
// itself; parse_type and type_name treat them apart.
constexpr TypeInfo kTypes[] = {
    {"bool", Type::boolean, 1}, {"u8", Type::u8, 1},   {"i8", Type::i8, 1},   {"u16", Type::u16, 2},
    {"i16", Type::i16, 2},      {"u32", Type::u32, 4}, {"i32", Type::i32, 4}, {"u64", Type::u64, 8},
    {"i64", Type::i64, 8},      {"f32", Type::f32, 4}, {"f64", Type::f64, 8},
};

bool is_float(Type t) { return t == Type::f32 || t == Type::f64; }
bool is_signed(Type t) { return t == Type::i8 || t == Type::i16 || t == Type::i32 || t == Type::i64; }
bool is_integer(Type t) {
    return t == Type::u8 || t == Type::i8 || t == Type::u16 || t == Type::i16 || t == Type::u32 ||
           t == Type::i32 || t == Type::u64 || t == Type::i64;
}
// False for bool, bytes and string, which is how apply_key refuses order, scale, offset and limits
// on them.
bool is_number(Type t) { return is_integer(t) || is_float(t); }

// The range of an integer raw type.
int64_t signed_min(int size) { return size == 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (size * 8 - 1)); }
// Eight bytes need their own case: shifting a one into the sign bit and subtracting would
// overflow. For one byte this gives (1 << 7) - 1 = 127.
int64_t signed_max(int size) { return size == 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (size * 8 - 1)) - 1; }
// A shift by 64 places is undefined, hence the separate case for eight bytes. Two bytes give (1 <<
// 16) - 1 = 65535.
uint64_t unsigned_max(int size) { return size == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (size * 8)) - 1; }

// ---- byte orders ----------------------------------------------------------

// The four-letter names of the gateways apply to 16- and 64-bit values as
// well: the 16-bit value is one word, the 64-bit value four.
bool order_from_name(std::string_view name, int size, std::vector<uint8_t> &order) {
    std::string spelled(name);
    // In one word only the order of its two bytes matters, so ABCD and CDAB, which differ in word
    // order, both come to AB.
    if (size == 2 && name.size() == 4) {
        if (name == "ABCD" || name == "CDAB") spelled = "AB";
        else if (name == "DCBA" || name == "BADC") spelled = "BA";
        else return false;
    } else if (size == 8 && name.size() == 4) {
        // Each name is spelled out in eight letters: CDAB reverses the four words but keeps the
        // bytes inside each, BADC keeps the words and swaps the bytes inside each.
        if (name == "ABCD") spelled = "ABCDEFGH";
        else if (name == "DCBA") spelled = "HGFEDCBA";
        else if (name == "CDAB") spelled = "GHEFCDAB";
        else if (name == "BADC") spelled = "BADCFEHG";
        else return false;
    }
    if (spelled.size() != static_cast<size_t>(size)) return false;
    // Any arrangement of the first size letters, each once.
    std::vector<uint8_t> out;
    // One bit per letter already met. With the length check above, no repeats and no letter out of
    // range means a full permutation, which load_big and store_big rely on when they index with
    // it. For four bytes ACBD passes, and ABAB fails at the second A.
    unsigned seen = 0;
    for (char c : spelled) {
        int k = c - 'A';
        if (k < 0 || k >= size || (seen & (1u << k))) return false;
        seen |= 1u << k;
        out.push_back(static_cast<uint8_t>(k));
    }
    // Assigned only on success, so a refused name leaves the caller's order as it was.
    order = out;
    return true;
}

// ---- numbers --------------------------------------------------------------

bool parse_int64(std::string_view text, int64_t &v) {
    // The sign is taken off here so that a prefix can follow it: -0x10 becomes the digits 10 in
    // base 16 and the value -16.
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative || (!text.empty() && text[0] == '+') ? text.substr(1) : text;
    int base = 10;
    // More than two characters are required, so a bare 0x stays in base 10, where the x counts as
    // trailing text and the number is refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) return false;
    // Read as unsigned because the magnitude of the smallest int64_t, 2^63, is one more than the
    // largest positive value.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // from_chars stops at the first character that is no digit, so the end must be compared as
    // well; a magnitude beyond 64 bits shows up in ec.
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    if (negative) {
        if (magnitude > uint64_t{1} << 63) return false;
        // Negating 2^63 as an int64_t is impossible, so that one magnitude maps straight to the
        // minimum.
        v = magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    } else {
        if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        v = static_cast<int64_t>(magnitude);
    }
    return true;
}

bool parse_uint64(std::string_view text, uint64_t &v) {
    // Only a plus is taken off. A minus stays and makes from_chars fail, since it accepts none for
    // an unsigned type.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// A decimal real (strtod's forms without hexadecimal floats), nan, inf.
bool parse_real(std::string_view text, double &v) {
    // strtod needs a terminated string, so the view is copied below; the cap of 64 characters
    // bounds that copy.
    if (text.empty() || text.size() > 64) return false;
    std::string s(text);
    // strtod skips leading white space, which would let " 1" pass as a number.
    for (char c : s)
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    if (s.find("0x") != std::string::npos || s.find("0X") != std::string::npos) return false;
    errno = 0;
    char *end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // Refuses trailing text, and also text without any number, where strtod leaves end at the
    // start.
    if (end != s.c_str() + s.size()) return false;
    // ERANGE is also how strtod may report a result too small for a normal double; that one is
    // kept. A written inf sets no errno and passes.
    if (errno == ERANGE && std::isinf(d)) return false;  // a finite number too large
    v = d;
    return true;
}

// A finite real.
bool parse_finite(std::string_view text, double &v) { return parse_real(text, v) && std::isfinite(v); }

// Milliseconds: a whole number, optionally followed by ms or s.
bool parse_ms(std::string_view text, int64_t &ms) {
    int64_t factor = 1;
    // ms is tested before s, because 500ms ends in an s too.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") text.remove_suffix(2);
    else if (text.size() > 1 && text.back() == 's') {
        text.remove_suffix(1);
        factor = 1000;
    }
    int64_t v = 0;
    // Dividing the limit instead of multiplying the value keeps the product from overflowing. With
    // seconds the bound is 86400000 / 1000 = 86400, so 86400s passes and 86401s does not.
    if (!parse_int64(text, v) || v < 1 || v > kMaxMilliseconds / factor) return false;
    ms = v * factor;
    return true;
}

// With single set, the digits are the fewest that identify the float: an f32 holding 0.1 prints as
// 0.1, where the same number as a double would need 0.10000000149011612.
std::string shortest(double d, bool single) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                    : std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// Scales are mostly decimal fractions (0.1, 0.01): dividing by their
// reciprocal gives the nearest double of the decimal value (-123 / 10 is
// -12.3, -123 * 0.1 is not), so the value reads back as it was written.
std::optional<double> whole_reciprocal(double scale) {
    // Only a scale strictly between -1 and 1 can be the reciprocal of a whole number above 1. The
    // others are applied by plain multiplication.
    if (scale == 0 || std::fabs(scale) >= 1) return std::nullopt;
    double r = 1.0 / scale;
    double k = std::round(r);
    // The relative tolerance absorbs the rounding of the division. A scale of 0.01 yields 100; 0.3
    // gives 3.33, too far from 3, and yields nothing.
    if (k != 0 && std::fabs(r - k) <= 1e-9 * std::fabs(k)) return k;
    return std::nullopt;
}

// Raw to value, for decode. With scale 0.1 and offset -40, a raw 250 becomes 250 / 10 - 40 = -15.
double apply_scale(const Point &p, double raw) {
    if (auto k = whole_reciprocal(p.scale)) return raw / *k + p.add;
    return raw * p.scale + p.add;
}

// The inverse of apply_scale, used by encode. It must choose between reciprocal and scale by the
// same test, or a value would not return to its raw number: (-15 + 40) * 10 = 250. The division
// relies on apply_key having refused a scale of 0.
double remove_scale(const Point &p, double value) {
    if (auto k = whole_reciprocal(p.scale)) return (value - p.add) * *k;
    return (value - p.add) / p.scale;
}

// ---- raw bytes ------------------------------------------------------------

// The point's bytes in most-significant-first order, from memory.
uint64_t load_big(const Point &p, const uint8_t *raw) {
    uint8_t big[8] = {};
    // order[i] tells where the stored byte i belongs. With CDAB, order is {2,3,0,1}, so the bytes
    // 33 44 11 22 in memory become 11 22 33 44.
    for (int i = 0; i < p.size; ++i) big[p.order.empty() ? i : p.order[static_cast<size_t>(i)]] = raw[i];
    uint64_t v = 0;
    // Built by shifts, so the result does not depend on the byte order of the machine.
    for (int i = 0; i < p.size; ++i) v = (v << 8) | big[i];
    return v;
}

// The reverse of load_big, with the same order table. Only the low size bytes of v are stored, so
// a negative number widened to 64 bits is cut correctly: -2 in an i16 is written as ff fe under
// ABCD.
void store_big(const Point &p, uint64_t v, uint8_t *raw) {
    uint8_t big[8] = {};
    for (int i = p.size - 1; i >= 0; --i) {
        big[i] = static_cast<uint8_t>(v & 0xff);
        v >>= 8;
    }
    for (int i = 0; i < p.size; ++i) raw[i] = big[p.order.empty() ? i : p.order[static_cast<size_t>(i)]];
}

int64_t sign_extend(uint64_t v, int size) {
    if (size == 8) return static_cast<int64_t>(v);
    // Flipping the sign bit and then subtracting it copies it into the upper bits. For one byte,
    // 0xfe ^ 0x80 is 0x7e, and 0x7e - 0x80 is -2; 0x05 comes back as 5.
    uint64_t sign = uint64_t{1} << (size * 8 - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

uint64_t float_bits(double d, int size) {
    if (size == 4) {
        // Rounds to the nearest float. encode has already refused finite values that would round
        // to infinity.
        float f = static_cast<float>(d);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    }
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Undoes float_bits. memcpy moves the bit pattern without breaking the aliasing rules.
double bits_float(uint64_t b, int size) {
    if (size == 4) {
        uint32_t w = static_cast<uint32_t>(b);
        float f;
        std::memcpy(&f, &w, 4);
        return f;
    }
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

// ---- the file -------------------------------------------------------------

bool name_char(char c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char above
    // 127 may be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/';
}

// Splits a line into words: white space separates them, '#' outside quotes
// ends the line, and a value in double quotes (key="a b") keeps its spaces,
// with \" and \\ for a quote and a backslash.
bool split_words(std::string_view line, std::vector<std::string> &words, std::string &why) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        // A word can mix plain and quoted pieces: unit="a b" is collected as the single word
        // unit=a b, without the quotes. An empty pair of quotes still makes a word.
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            if (line[i] == '"') {
                ++i;
                bool closed = false;
                while (i < line.size()) {
                    char q = line[i++];
                    if (q == '"') {
                        closed = true;
                        break;
                    }
                    // A backslash before any other character is kept as it stands, so \n inside
                    // quotes remains two characters.
                    if (q == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) q = line[i++];
                    word += q;
                }
                if (!closed) {
                    why = "a quote that is not closed";
                    return false;
                }
            } else {
                word += line[i++];
            }
        }
        words.push_back(std::move(word));
    }
    return true;
}

// Sets type and size together, and only on success. apply_key and last() depend on both.
bool parse_type(std::string_view word, Point &p) {
    for (const TypeInfo &t : kTypes)
        if (word == t.name) {
            p.type = t.type;
            p.size = t.size;
            return true;
        }
    for (auto [prefix, type] : {std::pair{std::string_view("bytes:"), Type::bytes},
                                std::pair{std::string_view("string:"), Type::string}}) {
        if (word.substr(0, prefix.size()) != prefix) continue;
        int64_t n = 0;
        // The first character must be a digit because parse_int64 would also take a sign; bytes:+8
        // is refused here, bytes:0x10 means 16 bytes.
        std::string_view digits = word.substr(prefix.size());
        if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || !parse_int64(digits, n) ||
            n < 1 || n > kMaxBlob)
            return false;
        p.type = type;
        p.size = static_cast<int>(n);
        return true;
    }
    return false;
}

// One key=value of a point line; false with why for a bad one.
bool apply_key(Point &p, const std::string &key, const std::string &value, std::string &why) {
    double d = 0;
    // Each refusal below uses the comma operator: it sets why, then returns false. Several keys
    // are judged by the type and size of p, so parse_type must have run before.
    if (key == "bit") {
        int64_t b = 0;
        if (p.type != Type::boolean) return why = "bit= belongs to a bool", false;
        if (!parse_int64(value, b) || b < 0 || b > 7) return why = "bit= must be 0..7", false;
        p.bit = static_cast<int>(b);
    } else if (key == "order") {
        if (p.size < 2 || !is_number(p.type)) return why = "order= belongs to a number of two or more bytes", false;
        if (!order_from_name(value, p.size, p.order))
            return why = "order=" + value + " is not a byte order of " + std::to_string(p.size) + " bytes", false;
        p.order_name = value;
    } else if (key == "scale" || key == "offset") {
        if (!is_number(p.type)) return why = key + "= belongs to a number", false;
        if (!parse_finite(value, d)) return why = key + "= must be a finite number", false;
        if (key == "scale" && d == 0) return why = "scale= must not be 0", false;
        (key == "scale" ? p.scale : p.add) = d;
        // Set even for scale=1 or offset=0. It turns the point's values into doubles and makes
        // encode take the rounding path for integers.
        p.scaled = true;
    } else if (key == "min" || key == "max" || key == "deadband") {
        if (!is_number(p.type)) return why = key + "= belongs to a number", false;
        std::string number = value;
        // The percent sign is cut off before the number is parsed: 5% stores 5 and sets the flag,
        // while 5 alone is an absolute amount.
        if (key == "deadband" && !number.empty() && number.back() == '%') {
            number.pop_back();
            p.deadband_percent = true;
        }
        if (!parse_finite(number, d)) return why = key + "= must be a finite number", false;
        if (key == "deadband" && d < 0) return why = "deadband= must not be negative", false;
        (key == "min" ? p.min : key == "max" ? p.max : p.deadband) = d;
    } else if (key == "period" || key == "timeout") {
        int64_t ms = 0;
        if (!parse_ms(value, ms))
            return why = key + "= must be 1.." + std::to_string(kMaxMilliseconds) + " ms (as 500, 500ms or 2s)", false;
        (key == "period" ? p.period_ms : p.timeout_ms) = ms;
    } else if (key == "fallback") {
        // Keys may come in any order, so scale, order or limits may still follow. The empty Value
        // only marks that a fallback was given; parse_line replaces it with the parsed one.
        p.fallback_text = value;  // checked once every key is known
        p.fallback = Value{};
    } else if (key == "unit") {
        p.unit = value;
    } else if (key == "desc") {
        p.desc = value;
    } else {
        return why = "unknown key " + key, false;
    }
    return true;
}

// Fills p as it goes and returns the reason for the first problem, or an empty string when the
// line is good. After a failure p is half filled and must be dropped, as parse_text does.
std::string parse_line(const std::vector<std::string> &w, Point &p) {
    if (w.size() < 5) return "a point needs NAME PROTOCOL in|out OFFSET TYPE";
    const std::string &name = w[0];
    if (name.size() > kMaxName) return "the name is longer than " + std::to_string(kMaxName) + " characters";
    for (char c : name)
        if (!name_char(c)) return "the name " + name + " may hold only letters, digits, _ - . /";
    p.name = name;
    int64_t n = 0;
    if (!parse_int64(w[1], n) || n < 0 || n >= kMaxProtocols)
        return "protocol " + w[1] + " is not 0.." + std::to_string(kMaxProtocols - 1);
    p.protocol = static_cast<int>(n);
    if (w[2] == "in") p.direction = Direction::in;
    else if (w[2] == "out") p.direction = Direction::out;
    else return "direction " + w[2] + " is neither in nor out";
    if (!parse_int64(w[3], n) || n < 0) return "offset " + w[3] + " is not a number from 0";
    p.offset = n;
    // Must precede the loop over the keys, which asks for the type and size.
    if (!parse_type(w[4], p))
        return "type " + w[4] + " is none of bool u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 bytes:N string:N (N 1.." +
               std::to_string(kMaxBlob) + ")";
    if (p.direction == Direction::out && p.last() >= kOutMemSize)
        return "bytes " + std::to_string(p.offset) + ".." + std::to_string(p.last()) +
               " do not lie in the output memory (0.." + std::to_string(kOutMemSize - 1) + ")";
    if (p.direction == Direction::in && p.last() > kMaxInputOffset)
        return "bytes " + std::to_string(p.offset) + ".." + std::to_string(p.last()) + " pass the input offsets";
    std::set<std::string> keys;
    for (size_t i = 5; i < w.size(); ++i) {
        // Splits at the first equals sign, so a value may contain more of them. A word that starts
        // with one has no key and is refused.
        size_t eq = w[i].find('=');
        if (eq == std::string::npos || eq == 0) return "word " + w[i] + " is not key=value";
        std::string key = w[i].substr(0, eq);
        if (!keys.insert(key).second) return "key " + key + " given twice";
        std::string why;
        if (!apply_key(p, key, w[i].substr(eq + 1), why)) return why;
    }
    // Can only be tested after the loop, since bit= may stand anywhere among the keys. encode and
    // decode shift by this number, so it must not stay at -1.
    if (p.type == Type::boolean && p.bit < 0) return "a bool needs bit=0..7";
    // A number of several bytes without order= is most significant byte first. For a u16, ABCD
    // comes down to AB.
    if (p.order.empty() && p.size >= 2 && is_number(p.type)) {
        p.order_name = "ABCD";
        order_from_name(p.order_name, p.size, p.order);
    }
    if (p.min && p.max && *p.min > *p.max) return "min= is above max=";
    if (p.fallback) {
        Value v;
        std::string why;
        // As large as the largest blob, so encode has room for a point of any type.
        uint8_t scratch[kMaxBlob] = {};
        // A trial run through the same two steps as a later value, now that order, scale and
        // limits are known. max=40 with fallback=50 fails here, when the file is loaded, instead
        // of when the fallback is needed.
        if (!parse_value(p, p.fallback_text, v, why) || !encode(p, v, scratch, why)) return "fallback=: " + why;
        p.fallback = v;
    }
    return {};
}

}  // namespace

// Searches from the front and returns null for an unknown name. The pointer leads into the points
// vector, so it holds only as long as that vector is neither changed nor destroyed.
const Point *File::find(std::string_view name) const {
    for (const Point &p : points)
        if (p.name == name) return &p;
    return nullptr;
}

File parse_text(std::string_view text) {
    File file;
    std::set<std::string> names;
    if (text.size() > kMaxFileBytes) {
        file.errors.push_back({0, "longer than " + std::to_string(kMaxFileBytes) + " bytes"});
        return file;
    }
    int number = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack its newline; then the rest of the text is consumed, which ends
        // the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        if (line.size() > kMaxLine) {
            file.errors.push_back({number, "longer than " + std::to_string(kMaxLine) + " characters"});
            continue;
        }
        // Errors of a line lead to continue, not to a return, so one pass reports the bad lines
        // together.
        if (line.find('\0') != std::string_view::npos) {
            file.errors.push_back({number, "holds a NUL character"});
            continue;
        }
        std::vector<std::string> words;
        std::string why;
        if (!split_words(line, words, why)) {
            file.errors.push_back({number, why});
            continue;
        }
        // Blank lines and pure comments end here. They were counted already, so the reported
        // numbers match the file.
        if (words.empty()) continue;
        Point p;
        p.line = number;
        why = parse_line(words, p);
        // A name is registered only when its line parsed without error, so a faulty line does not
        // also make a later correct one look like a duplicate. A registered name was stored in
        // points too, which lets find supply the first line.
        if (why.empty() && !names.insert(p.name).second) {
            const Point *first = file.find(p.name);
            why = "the name " + p.name + " is taken (line " + std::to_string(first ? first->line : 0) + ")";
        }
        if (!why.empty()) {
            file.errors.push_back({number, why});
            continue;
        }
        file.points.push_back(std::move(p));
    }
    // All or nothing: callers never work with part of a file.
    if (!file.errors.empty()) file.points.clear();
    return file;
}

File parse_file(const std::string &path) {
    File file;
    bool standard_input = path == "-";
    std::FILE *f = standard_input ? stdin : std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        file.errors.push_back({0, "cannot open " + path + ": " + std::strerror(errno)});
        return file;
    }
    std::string text;
    char buf[8192];
    bool too_long = false;
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before appending, so memory stays within the limit even for an endless standard
        // input.
        if (text.size() + n > kMaxFileBytes) {
            too_long = true;
            break;
        }
        text.append(buf, n);
    }
    // errno is saved before fclose, which could overwrite it.
    int read_errno = std::ferror(f) ? errno : 0;
    // Standard input belongs to the process and stays open.
    if (!standard_input) std::fclose(f);
    if (read_errno != 0) {
        file.errors.push_back({0, "cannot read " + path + ": " + std::strerror(read_errno)});
        return file;
    }
    if (too_long) {
        file.errors.push_back({0, path + " is longer than " + std::to_string(kMaxFileBytes) + " bytes"});
        return file;
    }
    return parse_text(text);
}

std::string type_name(const Point &p) {
    if (p.type == Type::bytes) return "bytes:" + std::to_string(p.size);
    if (p.type == Type::string) return "string:" + std::to_string(p.size);
    for (const TypeInfo &t : kTypes)
        if (t.type == p.type) return t.name;
    return "?";
}

const char *direction_name(Direction d) { return d == Direction::in ? "in" : "out"; }

// Checks only the form of the text, not whether the number fits: 300 for a u8 succeeds here and is
// refused by encode.
bool parse_value(const Point &p, std::string_view text, Value &value, std::string &why) {
    switch (p.type) {
    case Type::boolean:
        if (text == "1" || text == "true" || text == "on") value = true;
        else if (text == "0" || text == "false" || text == "off") value = false;
        else return why = "a bool is true/false, on/off or 1/0", false;
        return true;
    case Type::bytes: {
        // Two digits a byte, exactly: bytes:2 takes 01ff and refuses 1ff. The loop below may
        // therefore read pairs without passing the end.
        if (text.size() != static_cast<size_t>(p.size) * 2)
            return why = "bytes:" + std::to_string(p.size) + " takes " + std::to_string(p.size * 2) + " hex digits",
                   false;
        Bytes bytes;
        for (size_t i = 0; i < text.size(); i += 2) {
            unsigned b = 0;
            auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
            // Both digits of a pair must be consumed; from_chars would be content with the 1 of
            // 1g.
            if (ec != std::errc() || end != text.data() + i + 2) return why = "not hexadecimal digits", false;
            bytes.push_back(static_cast<uint8_t>(b));
        }
        value = bytes;
        return true;
    }
    case Type::string:
        value = std::string(text);
        return true;
    default:
        break;
    }
    // Integers are tried first so that large ones stay exact; a double holds whole numbers without
    // gaps only up to 2^53.
    if (is_integer(p.type) && !p.scaled) {
        if (p.type == Type::u64) {
            uint64_t u = 0;
            if (parse_uint64(text, u)) return value = u, true;
        } else {
            int64_t i = 0;
            if (parse_int64(text, i)) return value = i, true;
        }
        // A real with no fraction is accepted by encode.
        double d = 0;
        // 5.0 arrives here as the double 5 and is accepted by encode, while 5.5 is refused there.
        // A -5 for a u64 also comes this way and fails on the range.
        if (parse_finite(text, d)) return value = d, true;
        return why = std::string(text) + " is not a number", false;
    }
    double d = 0;
    // Takes nan and inf as well. They suit a float; encode turns them down for a scaled integer.
    if (!parse_real(text, d)) return why = std::string(text) + " is not a number", false;
    value = d;
    return true;
}

std::string format_value(const Point &p, const Value &value) {
    if (auto b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (auto i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (auto u = std::get_if<uint64_t>(&value)) return std::to_string(*u);
    // Only an unscaled f32 is printed with float digits. After scaling, the value is a double that
    // need not be equal to any float.
    if (auto d = std::get_if<double>(&value)) return shortest(*d, p.type == Type::f32 && !p.scaled);
    if (auto bytes = std::get_if<Bytes>(&value)) {
        std::string hex;
        char two[3];
        for (uint8_t b : *bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        return hex;
    }
    // The string is the only alternative left, so this get cannot throw for the kinds tested
    // above.
    return std::get<std::string>(value);
}

double as_double(const Value &value) {
    if (auto b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (auto i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    if (auto u = std::get_if<uint64_t>(&value)) return static_cast<double>(*u);
    if (auto d = std::get_if<double>(&value)) return *d;
    // NaN compares false with everything, so a test against a limit has to look for it separately,
    // as encode does.
    return std::numeric_limits<double>::quiet_NaN();
}

// The checks of each kind come before its first write to raw, so a refusal leaves the bytes as
// they were. The order is: kind and length, then limits on the scaled value, then the width of the
// raw type.
bool encode(const Point &p, const Value &value, uint8_t *raw, std::string &why) {
    const std::string name = p.name.empty() ? type_name(p) : p.name;
    if (p.type == Type::bytes) {
        auto bytes = std::get_if<Bytes>(&value);
        if (bytes == nullptr) return why = name + " takes bytes", false;
        if (bytes->size() != static_cast<size_t>(p.size))
            return why = name + " takes exactly " + std::to_string(p.size) + " bytes", false;
        std::memcpy(raw, bytes->data(), bytes->size());
        return true;
    }
    if (p.type == Type::string) {
        auto text = std::get_if<std::string>(&value);
        if (text == nullptr) return why = name + " takes a string", false;
        if (text->size() > static_cast<size_t>(p.size))
            return why = name + " holds at most " + std::to_string(p.size) + " bytes", false;
        if (text->find('\0') != std::string::npos) return why = name + " takes no NUL character", false;
        // The rest of the field is filled with zeros, so no old text remains behind a shorter one
        // and decode finds the end. A text of exactly size bytes has no terminator.
        std::memset(raw, 0, static_cast<size_t>(p.size));
        std::memcpy(raw, text->data(), text->size());
        return true;
    }
    if (std::holds_alternative<Bytes>(value) || std::holds_alternative<std::string>(value))
        return why = name + " takes a number", false;

    // The value as a number, for min/max.
    double number = as_double(value);
    // nan would pass both comparisons below, as it is neither below min nor above max.
    if ((p.min || p.max) && std::isnan(number)) return why = name + " has limits; nan lies outside them", false;
    if (p.min && number < *p.min)
        return why = name + ": " + format_value(p, value) + " is below min=" + shortest(*p.min, false), false;
    if (p.max && number > *p.max)
        return why = name + ": " + format_value(p, value) + " is above max=" + shortest(*p.max, false), false;

    if (p.type == Type::boolean) {
        bool on = false;
        if (auto b = std::get_if<bool>(&value)) on = *b;
        else if (number == 0 || number == 1) on = number == 1;
        else return why = name + " is a bool: true/false or 1/0", false;
        uint8_t mask = static_cast<uint8_t>(1u << p.bit);
        // The neighbouring bits may belong to other points, so the byte is read, changed and
        // written: with bit 3 set on, 0x05 becomes 0x0d.
        raw[0] = static_cast<uint8_t>(on ? raw[0] | mask : raw[0] & ~mask);
        return true;
    }
    if (std::holds_alternative<bool>(value)) return why = name + " takes a number, not true/false", false;

    if (is_float(p.type)) {
        double raw_value = p.scaled ? remove_scale(p, number) : number;
        // Half a step above the largest float rounds to infinity.
        constexpr double kF32Overflow = 0x1.ffffffp127;
        if (p.type == Type::f32 && std::isfinite(raw_value) && std::fabs(raw_value) >= kF32Overflow)
            return why = name + ": " + format_value(p, value) + " does not fit f32", false;
        // Dividing by a very small scale can overflow. An infinity the caller gave is stored as it
        // is; one produced here is refused.
        if (std::isfinite(number) && !std::isfinite(raw_value))
            return why = name + ": " + format_value(p, value) + " does not fit after scale", false;
        store_big(p, float_bits(raw_value, p.size), raw);
        return true;
    }

    // Integers: exact where the value is an integer and no scale applies.
    const std::string too_wide = name + ": " + format_value(p, value) + " does not fit " +
                                 (p.scaled ? "the raw " + type_name(p) + " after scale and offset" : type_name(p));
    uint64_t bits = 0;
    auto fits_signed = [&](int64_t v) { return v >= signed_min(p.size) && v <= signed_max(p.size); };
    auto fits_unsigned = [&](uint64_t v) { return v <= unsigned_max(p.size); };
    auto i = std::get_if<int64_t>(&value);
    auto u = std::get_if<uint64_t>(&value);
    // No double is involved on this path, so 64-bit integers keep their last digit.
    if (!p.scaled && (i || u)) {
        if (is_signed(p.type)) {
            // The conversion to int64_t in the next step would turn such a value negative.
            if (u && *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return why = too_wide, false;
            int64_t v = u ? static_cast<int64_t>(*u) : *i;
            if (!fits_signed(v)) return why = too_wide, false;
            bits = static_cast<uint64_t>(v);
        } else {
            // Tested before the cast to unsigned, which would turn -1 into the largest uint64_t.
            if (i && *i < 0) return why = too_wide, false;
            uint64_t v = u ? *u : static_cast<uint64_t>(*i);
            if (!fits_unsigned(v)) return why = too_wide, false;
            bits = v;
        }
    } else {
        if (!std::isfinite(number)) return why = name + ": " + format_value(p, value) + " is not a finite number", false;
        // A scaled value goes to the nearest raw step: with scale 0.1, 12.34 becomes 123.4 and is
        // stored as 123. Without a scale nothing is rounded, and a fraction is refused below.
        double r = p.scaled ? std::nearbyint(remove_scale(p, number)) : number;
        if (!p.scaled && r != std::trunc(r)) return why = name + ": " + format_value(p, value) + " is not an integer", false;
        // Compared as doubles against the powers of two that bound the type.
        double span = std::ldexp(1.0, p.size * 8 - (is_signed(p.type) ? 1 : 0));
        if (is_signed(p.type) ? (r < -span || r >= span) : (r < 0 || r >= span)) return why = too_wide, false;
        // The range test has to come first, as converting a double outside the integer type is
        // undefined.
        bits = is_signed(p.type) ? static_cast<uint64_t>(static_cast<int64_t>(r)) : static_cast<uint64_t>(r);
    }
    store_big(p, bits, raw);
    return true;
}

// Cannot fail: it reads size bytes from raw and applies no limits, so a value outside min and max
// is returned as found.
Value decode(const Point &p, const uint8_t *raw) {
    switch (p.type) {
    case Type::boolean:
        return ((raw[0] >> p.bit) & 1) != 0;
    case Type::bytes:
        return Bytes(raw, raw + p.size);
    case Type::string: {
        // Stops at the first zero byte or at the full size, as a string that fills its field has
        // no terminator.
        size_t n = 0;
        while (n < static_cast<size_t>(p.size) && raw[n] != 0) ++n;
        return std::string(reinterpret_cast<const char *>(raw), n);
    }
    default:
        break;
    }
    uint64_t bits = load_big(p, raw);
    if (is_float(p.type)) {
        double d = bits_float(bits, p.size);
        return p.scaled ? apply_scale(p, d) : d;
    }
    // Sign extension precedes scaling; otherwise a raw ff ff in an i16 would scale as 65535 and
    // not as -1.
    if (is_signed(p.type)) {
        int64_t v = sign_extend(bits, p.size);
        if (p.scaled) return apply_scale(p, static_cast<double>(v));
        return v;
    }
    if (p.scaled) return apply_scale(p, static_cast<double>(bits));
    // Only a u64 can exceed int64_t. The narrower unsigned types fit and share int64_t with the
    // signed ones.
    if (p.type == Type::u64) return bits;
    return static_cast<int64_t>(bits);
}

}  // namespace points
