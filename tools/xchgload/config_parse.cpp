#include "config_parse.h"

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

LoadResult load_entries(std::FILE *file, ProtoExchgEntry *entries, int capacity) {
    LoadResult result{0, false};
    char line[kLineBuf];
    ProtoExchgEntry spare{};  // takes the words of lines beyond capacity
    while (std::fgets(line, sizeof line, file) != nullptr) {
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
