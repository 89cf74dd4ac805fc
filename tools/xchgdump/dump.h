// The dump of a running system: the exchange table and, per protocol, the
// registry, the supervision state of every output range and hex dumps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace xchgdump {

// Bytes offset..offset+len-1 of an output or status memory.
struct ByteSpan {
    int offset;
    int len;
};

struct DumpOptions {
    int protocol = -1;  // only this protocol; -1 for every protocol of the system
    bool table_only = false;
    std::vector<ByteSpan> out_dumps;
    std::vector<ByteSpan> status_dumps;
    int32_t now = 0;  // clock reading the ages are taken against
    bool json = false;  // one JSON document instead of the text
};

// Prints the dump on out and failures on err.  Returns the exit status:
// 0, or 2 when the table or a protocol memory cannot be read.
int run_dump(const DumpOptions &opt, std::FILE *out, std::FILE *err);

// The same information as one JSON document on out, with the same exit
// status and messages on err.
int run_dump_json(const DumpOptions &opt, std::FILE *out, std::FILE *err);

}  // namespace xchgdump
