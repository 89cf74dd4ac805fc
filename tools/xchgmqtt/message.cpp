/*
 * Translates between point values and the JSON text of messages. Outgoing, out_payload joins the
 * value, its quality, its age and a time stamp; incoming, set_value parses the payload, matches
 * the JSON kind to the point's type and encodes the result. The functions keep no state: the
 * caller passes in the time and owns the buffers.
 */
#include "message.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <variant>

namespace xchgmqtt {

std::string iso_utc(int64_t unix_ms) {
    time_t secs = static_cast<time_t>(unix_ms / 1000);
    int ms = static_cast<int>(unix_ms % 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative rest: -1 gives 0 s
    // and -1 ms, which becomes -1 s and 999 ms, or 23:59:59.999 of the day before.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

namespace {

std::string json_value(const points::Point &p, const points::Value &value) {
    if (const auto *b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const auto *d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d)) return "null";
        // A real stays a real for the reader: 25.0, not 25.
        std::string text = points::format_value(p, value);
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        return text;
    }
    // Bytes and strings are quoted and escaped; the kinds that are left are written bare.
    if (std::holds_alternative<points::Bytes>(value) || std::holds_alternative<std::string>(value))
        return json_string(points::format_value(p, value));
    return points::format_value(p, value);
}

}  // namespace

std::string out_payload(const points::Point &p, const points::Value &value, bool expired, int64_t age_ms,
                        int64_t unix_ms) {
    // A negative age counts as 0, so ts is not later than unix_ms. With unix_ms 10000 and age_ms
    // 1500, ts stands for 8500, which is 00:00:08.500.
    if (age_ms < 0) age_ms = 0;
    std::string out = "{\"value\":" + json_value(p, value);
    out += expired ? ",\"quality\":\"expired\"" : ",\"quality\":\"good\"";
    out += ",\"age_ms\":" + std::to_string(age_ms);
    out += ",\"ts\":\"" + iso_utc(unix_ms - age_ms) + "\"}";
    return out;
}

std::string error_payload(std::string_view reason, int64_t unix_ms) {
    return "{\"error\":" + json_string(reason) + ",\"ts\":\"" + iso_utc(unix_ms) + "\"}";
}

// raw is handed to encode in the last step and to nothing before it, so an earlier refusal leaves
// it as it was; value may have changed by then.
bool set_value(const points::Point &p, std::string_view payload, points::Value &value, uint8_t *raw,
               std::string &why) {
    JsonScalar scalar;
    if (!parse_payload(payload, scalar, why)) return false;
    bool text_point = p.type == points::Type::string || p.type == points::Type::bytes;
    switch (scalar.kind) {
    case JsonScalar::Kind::boolean:
        if (p.type != points::Type::boolean) return why = "a boolean does not fit " + points::type_name(p), false;
        value = scalar.flag;
        break;
    case JsonScalar::Kind::number:
        // A bare number is refused for string and bytes points but goes on for a boolean point,
        // where parse_value decides.
        if (text_point) return why = "a number does not fit " + points::type_name(p), false;
        if (!points::parse_value(p, scalar.text, value, why)) return false;
        break;
    case JsonScalar::Kind::string:
        // A string point takes the text itself; any other point reads it as
        // the shell tools do ("0x10", "on", hexadecimal bytes).
        if (p.type == points::Type::string) {
            if (scalar.text.find('\0') != std::string::npos) return why = "a NUL character in a string", false;
            value = scalar.text;
        } else if (!points::parse_value(p, scalar.text, value, why)) {
            return false;
        }
        break;
    }
    return points::encode(p, value, raw, why);
}

}  // namespace xchgmqtt
