// Lint of a protocol configuration file before xchgload loads it.  Lines
// are read and parsed exactly as the loader reads them.
#pragma once

#include <cstdio>

namespace xchgdump {

struct CheckOptions {
    const char *path = nullptr;
    int fieldbus = 6;                 // protocols in the system, 0..6
    const char *fieldbus_from = "";   // where that count came from, for the summary
    bool strict = false;              // warnings are reported and counted as errors
    const char *points_path = nullptr;  // a points file to check against the file's entries too
};

// Prints "FILE:LINE: error: ..." and "FILE:LINE: warning: ..." findings and
// a summary on out; memory use is bounded per line whatever the input.  Returns 1 when there is an error, 0 otherwise, and 2
// (with a message on err) when the file cannot be read.
// With points_path, also checks each point against the entries: an in
// point must lie in the source range of an entry of its protocol, an out
// point is written by some entry; says which entries each point reaches.
int run_check(const CheckOptions &opt, std::FILE *out, std::FILE *err);

}  // namespace xchgdump
