// Typed points of a points file (busxchg-points(5)) in the dump and the
// checker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "busxchg.h"

namespace xchgdump {

struct PointsOptions {
    const char *path = nullptr;
    int protocol = -1;  // only the points of this protocol
    bool json = false;
    int32_t now = 0;    // clock reading the ages are taken at
};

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
