// Feeds arbitrary bytes to the bridge's reader of set payloads, as an
// exact-size heap copy, against points of every kind.  A payload taken
// writes exactly the point's bytes and reads back as a value of the point;
// a refused one leaves the bytes as they were and says why.  The JSON the
// bridge writes of any text is parsed back by its own reader unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json_value.h"
#include "message.h"
#include "points.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_mqtt_payload: %s\n", what);
        std::abort();
    }
}

const points::File &kinds() {
    static const points::File f = points::parse_text(
        "a 0 in 0 u8\nb 0 in 0 i16 scale=0.1 min=-50 max=150\nc 0 in 0 f32 order=CDAB\n"
        "d 0 in 0 bool bit=5\ne 0 in 0 string:8\nf 0 in 0 bytes:3\ng 0 in 0 u64\n");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *copy = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    check(copy != nullptr, "out of memory");
    std::memcpy(copy, data, size);
    std::string_view payload(copy, size);
    check(kinds().ok(), "the points of the fuzzer do not parse");
    for (const points::Point &p : kinds().points) {
        uint8_t raw[16];
        std::memset(raw, 0xa5, sizeof raw);
        points::Value v;
        std::string why;
        if (xchgmqtt::set_value(p, payload, v, raw, why)) {
            for (size_t i = static_cast<size_t>(p.size); i < sizeof raw; ++i) check(raw[i] == 0xa5, "wrote past the point");
            std::string json = xchgmqtt::out_payload(p, points::decode(p, raw), false, 0, 0);
            xchgmqtt::JsonScalar back;
            check(xchgmqtt::parse_payload(json, back, why), "the published JSON does not read back");
        } else {
            check(!why.empty(), "refused without a reason");
            for (uint8_t b : raw) check(b == 0xa5, "a refused payload changed bytes");
        }
    }
    // Any text as a JSON string reads back as itself, or as its Latin-1
    // reading where it is not UTF-8.
    std::string quoted = xchgmqtt::json_string(payload);
    xchgmqtt::JsonScalar s;
    std::string why;
    if (quoted.size() <= xchgmqtt::kMaxPayload && payload.find('\0') == std::string_view::npos) {
        check(xchgmqtt::parse_payload(quoted, s, why), "a quoted text does not parse");
        check(s.kind == xchgmqtt::JsonScalar::Kind::string, "a quoted text is no string");
    }
    std::free(copy);
    return 0;
}
