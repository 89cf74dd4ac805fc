// A small, strict reader of the payloads the bridge accepts on a set
// topic: one JSON number, boolean or string, or an object that holds one
// under "value" (other members, scalars only, are ignored).  Anything else,
// a payload above kMaxPayload bytes, nesting, trailing text, bad escapes or
// text that is not UTF-8 is refused with a reason.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xchgmqtt {

constexpr size_t kMaxPayload = 4096;

struct JsonScalar {
    enum class Kind { number, boolean, string };
    Kind kind = Kind::number;
    std::string text;  // number: as written; string: decoded UTF-8
    bool flag = false;  // boolean
};

// False with why when the payload is not one of the accepted forms.
bool parse_payload(std::string_view payload, JsonScalar &value, std::string &why);

// text as a JSON string, quotes included; bytes that are not UTF-8 are
// written as \u00XX, so any content gives valid JSON.
std::string json_string(std::string_view text);

}  // namespace xchgmqtt
