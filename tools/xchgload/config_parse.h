// Parsing of the protocol configuration file into exchange table entries.
#pragma once

#include <cstdio>

#include "busxchg.h"

namespace xchgload {

// Reads up to 255 characters per piece.
constexpr int kLineBuf = 256;

// The line format.  A piece whose first character is kCommentMark is a
// comment; any other piece is scanned for an entry: a hexadecimal tag and
// five decimal numbers, separated by white space, the fields below in
// this order.
constexpr char kCommentMark = '#';
constexpr int kEntryFields = 6;
constexpr const char *kFieldNames[kEntryFields] = {"tag",          "src_protocol", "src_offset",
                                                   "dst_protocol", "dst_offset",   "length"};

// Scans one piece as the loader does, into tag and the five decimal words;
// the number of fields scanned, as sscanf counts them (EOF for a piece with
// nothing but white space).
int scan_entry(const char *piece, unsigned &tag, int (&words)[kEntryFields - 1]);

// Parses one piece of a line into entry.  A comment or a piece that does
// not yield all six numbers gives false; the numbers it did yield have then
// already been stored into the first words of entry.
bool parse_entry_line(const char *line, ProtoExchgEntry &entry);

// The most input a configuration file may hold: four times what 1024
// entries of 255-character pieces take, so any real table fits with its
// comments, while an endless input (a device, or a pipe that never ends)
// stops the loader at once instead of holding the system start.
constexpr long kMaxInputBytes = 1L << 20;

struct LoadResult {
    int count;        // complete entries stored
    bool overflow;    // a complete line beyond capacity was met; reading stopped
    int read_errno;   // a read failed with this error; reading stopped (0: none)
    bool too_long;    // more than kMaxInputBytes came; reading stopped
};

// Fills entries[0..capacity) from the file, line piece by line piece.  Stops
// at the end of the file, at the first complete line beyond capacity, at a
// failed read or past kMaxInputBytes.  Only the first two are a load: after
// the others the file was not read whole.
LoadResult load_entries(std::FILE *file, ProtoExchgEntry *entries, int capacity);

}  // namespace xchgload
