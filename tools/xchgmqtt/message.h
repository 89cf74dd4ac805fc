// The bridge's messages: the JSON of an out point as published, a set
// payload turned into a value of an in point, the answer on the error
// topic, and the topics themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json_value.h"
#include "points.h"

namespace xchgmqtt {

// {"value": ..., "quality": "good"|"expired", "age_ms": N, "ts": "..."}.
// ts is the time of the value's bytes (unix_ms, UTC, in milliseconds).
// A float that is not finite has no JSON number and is written as null.
std::string out_payload(const points::Point &p, const points::Value &value, bool expired, int64_t age_ms,
                        int64_t unix_ms);

// {"error": "...", "ts": "..."}, the answer to a refused set.
std::string error_payload(std::string_view reason, int64_t unix_ms);

// "2026-12-19T05:01:02.123Z".
std::string iso_utc(int64_t unix_ms);

// The value of a set payload for point p, range-checked by encoding it into
// raw (p.size bytes, which hold the present bytes on entry).  False with
// why, raw untouched, for a payload that does not parse or does not fit.
bool set_value(const points::Point &p, std::string_view payload, points::Value &value, uint8_t *raw,
               std::string &why);

struct Topics {
    std::string base;  // PREFIX/GATEWAY
    std::string state() const { return base + "/state"; }
    std::string out(const points::Point &p) const { return base + "/out/" + p.name; }
    std::string set(const points::Point &p) const { return base + "/in/" + p.name + "/set"; }
    std::string error(const points::Point &p) const { return base + "/in/" + p.name + "/error"; }
};

}  // namespace xchgmqtt
