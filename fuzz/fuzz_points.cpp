// Feeds arbitrary bytes to the points file parser, as an exact-size heap
// copy.  Every point it accepts must lie where the format allows, and every
// value its bytes hold must come back the same through text and encoding:
// decode, format, parse, encode gives the same bytes (NaN payloads aside).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "points.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_points: %s\n", what);
        std::abort();
    }
}

bool is_nan(const points::Value &v) { return std::holds_alternative<double>(v) && std::isnan(std::get<double>(v)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *copy = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    check(copy != nullptr, "out of memory");
    std::memcpy(copy, data, size);
    points::File file = points::parse_text(std::string_view(copy, size));
    check(file.ok() || file.points.empty(), "points kept beside errors");
    for (const points::Error &e : file.errors) check(e.line >= 0 && !e.reason.empty(), "an error without a reason");

    for (const points::Point &p : file.points) {
        check(p.protocol >= 0 && p.protocol < points::kMaxProtocols, "protocol out of range");
        check(p.size >= 1 && p.size <= points::kMaxBlob && p.offset >= 0, "size or offset out of range");
        if (p.direction == points::Direction::out) check(p.last() < points::kOutMemSize, "out point past the memory");
        check(p.order.empty() || p.order.size() == static_cast<size_t>(p.size), "order of the wrong length");
        check(file.find(p.name) == &p, "a name that is not unique");

        // The raw bytes: the input again, from the start, as much as the point takes.
        std::vector<uint8_t> raw(static_cast<size_t>(p.size), 0);
        std::memcpy(raw.data(), data, std::min(size, raw.size()));
        points::Value v = points::decode(p, raw.data());
        std::string text = points::format_value(p, v);
        points::Value back;
        std::string why;
        check(points::parse_value(p, text, back, why), "a formatted value does not parse");
        std::vector<uint8_t> again = raw;
        bool limited = p.min || p.max;
        if (!points::encode(p, back, again.data(), why)) {
            // Only limits or a scale that rounds may refuse what memory holds.
            check(limited || p.scaled, "a decoded value is refused");
            continue;
        }
        if (is_nan(v) || p.scaled) continue;
        if (p.type == points::Type::string) {
            // Bytes after the first NUL are not part of the value.
            check(points::format_value(p, points::decode(p, again.data())) == text, "string changed");
            continue;
        }
        check(again == raw, "bytes changed on the way through text");
    }
    std::free(copy);
    return 0;
}
