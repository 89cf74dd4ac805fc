// Typed points of a points file (busxchg-points(5)) in the dump and the
// checker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "busxchg.h"
#include "json.h"
#include "points.h"

namespace xchgdump {

struct PointsOptions {
    const char *path = nullptr;
    int protocol = -1;  // only the points of this protocol
    bool json = false;
    int32_t now = 0;    // clock reading the ages are taken at
};

// Reads and parses a points file, each error on err as "xchgdump: FILE:LINE:
// reason"; false when there is any.
bool load_points(const char *path, points::File &file, std::FILE *err);

// Where a point's bytes lie in the running system, and their state.
struct PointReading {
    bool found = false;
    uint8_t raw[points::kMaxBlob] = {};
    std::string where;    // "output 0..3 of protocol 1"
    std::string state;    // fresh, expired, unsupervised; or why there is no value
    int64_t age_ms = -1;  // of the oldest supervised byte
};

// The bytes of point p: an out point in its protocol's output memory, an
// in point where its first entry puts it.  A memory that cannot be mapped
// is said on err (when not null) and gives the state "unreadable".
PointReading read_point(const points::Point &p, const ProtoExchgTable *table, int count, int32_t now, std::FILE *err);

// "NAME = VALUE UNIT  (RAW at WHERE, STATE, age N ms)", or "NAME = -  (STATE)".
std::string point_text(const points::Point &p, const PointReading &r);

// The members of the point's JSON object: name, protocol, direction,
// offset, type, value, value_text, unit, raw, where, state, age_ms.
void point_json_members(JsonWriter &j, const points::Point &p, const PointReading &r);

// Shows the decoded value of every point of the file: an out point from
// its protocol's output memory with its supervision state, an in point as
// its first entry put it into a destination.  Exit status 0, 1 for a bad
// points file, 2 for a system that cannot be read.
int run_points(const PointsOptions &opt, std::FILE *out, std::FILE *err);

// Checks the points against the entries of a table of fieldbus protocols:
// "FILE:LINE: error: ..." for a point that reaches nobody, and a line per
// point naming the entries it reaches.  1 when there is an error.
int check_points(const char *path, const std::vector<ProtoExchgEntry> &entries, int fieldbus, std::FILE *out,
                 std::FILE *err);

}  // namespace xchgdump
