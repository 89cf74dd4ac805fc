#include "config_parse.h"

#include <cerrno>

namespace xchgload {

int scan_entry(const char *piece, unsigned &tag, int (&words)[kEntryFields - 1]) {
    return std::sscanf(piece, "%x %d %d %d %d %d", &tag, &words[0], &words[1], &words[2], &words[3], &words[4]);
}

bool parse_entry_line(const char *line, ProtoExchgEntry &entry) {
    if (line[0] == kCommentMark) return false;
    // Scan into a copy so that a short line overwrites exactly the words it
    // yielded, as scanning straight into the entry would.
    unsigned tag = static_cast<unsigned>(entry.tag);
    int words[kEntryFields - 1] = {entry.src_protocol, entry.src_offset, entry.dst_protocol,
                                   entry.dst_offset, entry.length};
    int got = scan_entry(line, tag, words);
    entry.tag = static_cast<int32_t>(tag);
    entry.src_protocol = words[0];
    entry.src_offset = words[1];
    entry.dst_protocol = words[2];
    entry.dst_offset = words[3];
    entry.length = words[4];
    return got == kEntryFields;
}

namespace {

// Reads one piece as fgets does, at most kLineBuf - 1 characters up to and
// including a newline, and counts the bytes it took, which fgets cannot
// tell when the input holds NUL bytes.  False when nothing was read or a
// read failed (err then holds its error).
bool read_piece(std::FILE *file, char (&piece)[kLineBuf], long &taken, int &err) {
    size_t n = 0;
    errno = 0;
    while (n < sizeof piece - 1) {
        int c = getc_unlocked(file);
        if (c == EOF) {
            if (std::ferror(file)) err = errno != 0 ? errno : EIO;
            break;
        }
        piece[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    piece[n] = '\0';
    taken += static_cast<long>(n);
    return n > 0 && err == 0;
}

}  // namespace

LoadResult load_entries(std::FILE *file, ProtoExchgEntry *entries, int capacity) {
    LoadResult result{0, false, 0, false};
    char line[kLineBuf];
    ProtoExchgEntry spare{};  // takes the words of lines beyond capacity
    long taken = 0;
    while (read_piece(file, line, taken, result.read_errno)) {
        if (taken > kMaxInputBytes) {
            result.too_long = true;
            break;
        }
        ProtoExchgEntry &next = result.count < capacity ? entries[result.count] : spare;
        if (!parse_entry_line(line, next)) continue;
        if (result.count == capacity) {
            result.overflow = true;
            break;
        }
        ++result.count;
    }
    return result;
}

}  // namespace xchgload
