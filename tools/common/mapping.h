// Which exchange entries an input request of a protocol reaches, by the
// library's own matching rule, and which source input holds given output
// bytes (for the replay of a watch log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "busxchg.h"

namespace tools {

struct Applied {
    int entry;
    ProtoExchgEntry e;
    int64_t count;  // request bytes that go through this entry
};

// The entries that a request of size bytes at offset of protocol src
// reaches, by the rule of inputMemWrite (exchange/match.h).  count is the
// part of the request the entry takes.
std::vector<Applied> applying(const ProtoExchgTable &table, int src, int64_t offset, int64_t size);

// Why the request is refused (no entry, or bytes past every entry's
// range), or an empty string when every byte is mapped.
std::string refusal(const std::vector<Applied> &applied, int src, int64_t offset, int64_t size);

// "entry 0 (tag 10): input 0..3 of protocol 0 -> output 0..3 of protocol 1"
std::string describe(const Applied &a, int src, int64_t offset);

// One piece of output bytes and the source input that writes it.
struct Source {
    int src_protocol;
    int src_offset;
    int first, last;  // destination bytes
};

// Splits output bytes first..last of protocol dst into pieces, each written
// by the lowest entry that maps it (from protocol only_src when that is
// 0 or more).  False with why when a byte is mapped by no entry.
bool sources(const ProtoExchgTable &table, int dst, int first, int last, int only_src, std::vector<Source> &out,
             std::string &why);

}  // namespace tools
