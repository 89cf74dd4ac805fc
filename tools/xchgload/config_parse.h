// Parsing of the protocol configuration file into exchange table entries.
#pragma once

#include <cstdio>

#include "busxchg.h"

namespace xchgload {

// Reads up to 255 characters per piece.
constexpr int kLineBuf = 256;

// Parses one piece of a line into entry.  A comment or a piece that does
// not yield all six numbers gives false; the numbers it did yield have then
// already been stored into the first words of entry.
bool parse_entry_line(const char *line, ProtoExchgEntry &entry);

struct LoadResult {
    int count;      // complete entries stored
    bool overflow;  // a complete line beyond capacity was met; reading stopped
};

// Fills entries[0..capacity) from the file, line piece by line piece.
LoadResult load_entries(std::FILE *file, ProtoExchgEntry *entries, int capacity);

}  // namespace xchgload
