#include "check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "busxchg.h"
#include "config_parse.h"
#include "points_view.h"
#include "text.h"

namespace xchgdump {

using tools::count_of;
using tools::fmt;

namespace {

class Report {
public:
    Report(const char *path, std::FILE *out, bool strict) : path_(path), out_(out), strict_(strict) {}
    void error(long line, const std::string &text) {
        std::fprintf(out_, "%s:%ld: error: %s\n", path_, line, text.c_str());
        ++errors;
    }
    // With --strict a warning is an error, so that a pipeline can gate on it.
    void warning(long line, const std::string &text) {
        if (strict_) return error(line, text);
        std::fprintf(out_, "%s:%ld: warning: %s\n", path_, line, text.c_str());
        ++warnings;
    }
    int errors = 0;
    int warnings = 0;

private:
    const char *path_;
    std::FILE *out_;
    bool strict_;
};

// ---- the loader's scan, field by field ----------------------------------
//
// The loader scans each piece for a hexadecimal tag and five decimal
// numbers (xchgload::scan_entry, "%x %d %d %d %d %d").  The C library reads
// a %d as a long and stores its low 32 bits, so a number that does not fit
// in 32 bits is stored as something else, and what depends on the width of
// long: 32-bit systems store the nearest limit, 64-bit ones the low 32 bits
// of the number (or of the 64-bit limit).  The checker finds the numbers
// the same way to say which one is wrong and what the loader makes of it.

using xchgload::kEntryFields;
using xchgload::kFieldNames;

struct Number {
    const char *begin = nullptr;  // the text of the number
    size_t len = 0;
    bool negative = false;
    bool huge = false;  // more than 64 bits
    uint64_t magnitude = 0;
};

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads field i (0: the hexadecimal tag) at *p after white space; false
// when no number starts there (*p then at the first character that is not
// white space).
bool scan_number(const char *&p, int field, Number &n) {
    while (*p != '\0' && space(*p)) ++p;
    const int base = field == 0 ? 16 : 10;
    const char *q = p;
    n = Number{};
    n.begin = p;
    if (*q == '+' || *q == '-') n.negative = *q++ == '-';
    if (base == 16 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && digit_value(q[2], 16) >= 0) q += 2;
    if (digit_value(*q, base) < 0) return false;
    for (int d; (d = digit_value(*q, base)) >= 0; ++q) {
        if (n.magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) n.huge = true;
        n.magnitude = n.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    n.len = static_cast<size_t>(q - n.begin);
    p = q;
    return true;
}

std::string text_of(const Number &n) { return std::string(n.begin, n.len); }

// The word at p, for a message: up to white space, shortened when long.
std::string word_at(const char *p) {
    size_t len = 0;
    while (p[len] != '\0' && !space(p[len]) && len <= 24) ++len;
    return len > 24 ? std::string(p, 20) + "..." : std::string(p, len);
}

bool fits(const Number &n, int field) {
    if (n.huge) return false;
    if (field == 0) return n.magnitude <= UINT32_MAX;
    return n.negative ? n.magnitude <= 0x80000000ull : n.magnitude <= INT32_MAX;
}

// What the loader stores for a number that does not fit, with a long of 32
// and of 64 bits.
uint32_t stored_32(const Number &n, int field) {
    if (field == 0) return UINT32_MAX;  // strtoul's limit
    return n.negative ? 0x80000000u : static_cast<uint32_t>(INT32_MAX);
}
uint32_t stored_64(const Number &n, int field) {
    if (field == 0) {
        if (n.huge) return UINT32_MAX;
        return static_cast<uint32_t>(n.negative ? 0 - n.magnitude : n.magnitude);
    }
    const bool limit = n.huge || n.magnitude > (n.negative ? 0x8000000000000000ull : 0x7fffffffffffffffull);
    const uint64_t v = limit ? (n.negative ? 0x8000000000000000ull : 0x7fffffffffffffffull)
                             : (n.negative ? 0 - n.magnitude : n.magnitude);
    return static_cast<uint32_t>(v);
}

std::string shown(uint32_t v, int field) {
    return field == 0 ? fmt("0x%x", v) : fmt("%d", static_cast<int32_t>(v));
}

// An error for each number of an entry piece that does not fit in 32 bits.
void check_widths(Report &rep, long line, const char *piece) {
    const char *p = piece;
    for (int field = 0; field < kEntryFields; ++field) {
        Number n;
        if (!scan_number(p, field, n)) return;
        if (fits(n, field)) continue;
        const std::string on32 = shown(stored_32(n, field), field), on64 = shown(stored_64(n, field), field);
        if (on32 == on64)
            rep.error(line, fmt("%s %s does not fit in 32 bits: the loader stores %s", kFieldNames[field],
                                text_of(n).c_str(), on32.c_str()));
        else
            rep.error(line, fmt("%s %s does not fit in 32 bits: the loader stores %s on a 64-bit system, %s on a "
                                "32-bit one",
                                kFieldNames[field], text_of(n).c_str(), on64.c_str(), on32.c_str()));
    }
}

// Why the scan of a piece stopped after `got` numbers.
std::string why_skipped(const char *piece, int got) {
    const char *p = piece;
    Number n;
    for (int field = 0; field < got; ++field)
        if (!scan_number(p, field, n)) return {};
    if (got >= kEntryFields) return {};
    if (scan_number(p, got, n)) return {};  // the C library and this scan disagree; say nothing more
    if (*p == '\0') {
        if (got == kEntryFields - 1) return fmt("%s is missing", kFieldNames[kEntryFields - 1]);
        return fmt("%s to %s are missing", kFieldNames[got], kFieldNames[kEntryFields - 1]);
    }
    return fmt("'%s' is not a %s number for %s", word_at(p).c_str(), got == 0 ? "hexadecimal" : "decimal",
               kFieldNames[got]);
}

// An entry the writers apply, with the line it came from.
struct Applied {
    ProtoExchgEntry e;
    long line;
    int64_t dst_lo, dst_hi;  // destination bytes [lo, hi) inside the output memory
};

// Whether a piece holds only white space (no allocation: it runs per piece).
bool blank(const char *piece) { return piece[std::strspn(piece, " \t\r\n\v\f")] == '\0'; }

// One line of the file as the loader's reads see it: pieces of at most 255
// characters, the last one holding the newline.  Only what the checker
// needs of a line is kept, whatever its length: its first piece, the
// number of pieces up to the last one that is not blank, and the entries
// its pieces yield (never more than the table has room for, plus one).
struct Line {
    std::string first;
    size_t pieces = 0;
    size_t used = 0;  // pieces up to the last one that is not blank
    struct Found {
        ProtoExchgEntry e;
        std::string piece;  // kept for the width check; at most 255 characters
    };
    std::vector<Found> entries;
};

// False at the end of the file or on a read error (*read_errno then set).
bool read_line(std::FILE *file, size_t room, Line &line, int *read_errno) {
    line.first.clear();
    line.pieces = line.used = 0;
    line.entries.clear();
    char buf[xchgload::kLineBuf];
    for (;;) {
        // Cleared first, so a newline anywhere in it was read by this call.
        std::memset(buf, 0, sizeof buf);
        if (std::fgets(buf, sizeof buf, file) == nullptr) {
            if (std::ferror(file)) *read_errno = errno;
            break;
        }
        if (++line.pieces == 1) line.first = buf;
        if (!blank(buf)) line.used = line.pieces;
        ProtoExchgEntry e{};
        if (xchgload::parse_entry_line(buf, e) && line.entries.size() <= room) line.entries.push_back({e, buf});
        if (std::memchr(buf, '\n', sizeof buf - 1) != nullptr) break;
    }
    return line.pieces > 0 && *read_errno == 0;
}

// A single-piece line that gave no entry.  Comments and blank lines are
// what the file format allows; anything else is probably a mistake.
void report_skipped(Report &rep, long line, const std::string &piece) {
    if (!piece.empty() && piece[0] == xchgload::kCommentMark) return;
    size_t first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return;
    if (piece[first] == xchgload::kCommentMark) {
        rep.warning(line, "line skipped: '#' starts a comment only as the first character of a line");
        return;
    }
    // The same scan as the loader's, only to say how far it got and why.
    unsigned tag;
    int w[kEntryFields - 1];
    int got = xchgload::scan_entry(piece.c_str(), tag, w);
    if (got < 0) got = 0;
    std::string why = why_skipped(piece.c_str(), got);
    if (!why.empty()) why = ": " + why;
    if (got == 0)
        rep.warning(line, "line skipped: it holds no entry (a hexadecimal tag and five decimal numbers)" + why);
    else
        rep.warning(line, fmt("line skipped: it holds %d of the 6 numbers of an entry", got) + why);
}

// Checks one loaded entry; the entries the writers will apply are kept in
// applied to find destinations written from two sources.
void check_entry(Report &rep, const ProtoExchgEntry &e, long line, int fieldbus, std::vector<Applied> &applied) {
    const struct {
        const char *name;
        int32_t value;
    } words[] = {
        {"src_protocol", e.src_protocol}, {"src_offset", e.src_offset}, {"dst_protocol", e.dst_protocol},
        {"dst_offset", e.dst_offset},     {"length", e.length},
    };
    bool negative = false;
    for (const auto &w : words) {
        if (w.value >= 0) continue;
        rep.error(line, fmt("negative %s %d", w.name, w.value));
        negative = true;
    }
    if (e.src_protocol >= fieldbus)
        rep.error(line, fmt("src_protocol %d is not below the fieldbus count %d: no protocol writes this input",
                            e.src_protocol, fieldbus));
    if (e.dst_protocol >= fieldbus)
        rep.error(line, fmt("dst_protocol %d is not below the fieldbus count %d: the entry is never applied",
                            e.dst_protocol, fieldbus));
    if (e.src_protocol == e.dst_protocol && e.src_protocol >= 0 && e.src_protocol < fieldbus)
        rep.warning(line, fmt("src_protocol and dst_protocol are both %d: the protocol writes into its own output "
                              "memory and notifies itself, which holds it while it writes",
                              e.src_protocol));
    int64_t dst_end = static_cast<int64_t>(e.dst_offset) + e.length;
    if (e.dst_offset >= 0 && e.length >= 0 && dst_end > BUSXCHG_OUT_MEM_SIZE)
        rep.error(line, fmt("destination bytes %d..%lld run past the %d-byte output memory", e.dst_offset,
                            static_cast<long long>(dst_end - 1), BUSXCHG_OUT_MEM_SIZE));

    if (negative || e.src_protocol >= fieldbus || e.dst_protocol >= fieldbus || e.length == 0 ||
        e.dst_offset >= BUSXCHG_OUT_MEM_SIZE)
        return;
    Applied cur{e, line, e.dst_offset, std::min<int64_t>(dst_end, BUSXCHG_OUT_MEM_SIZE)};
    int64_t shift = static_cast<int64_t>(e.src_offset) - e.dst_offset;
    for (const Applied &a : applied) {
        if (a.e.dst_protocol != e.dst_protocol) continue;
        int64_t lo = std::max(a.dst_lo, cur.dst_lo);
        int64_t hi = std::min(a.dst_hi, cur.dst_hi);
        if (lo >= hi) continue;
        // The same input bytes reaching the same output bytes are no conflict.
        bool same_source = a.e.src_protocol == e.src_protocol &&
                           static_cast<int64_t>(a.e.src_offset) - a.e.dst_offset == shift;
        if (same_source) continue;
        rep.error(line, fmt("destination bytes %lld..%lld of protocol %d are also written by line %ld, from "
                            "another source",
                            static_cast<long long>(lo), static_cast<long long>(hi - 1), e.dst_protocol, a.line));
    }
    applied.push_back(cur);
}

}  // namespace

int run_check(const CheckOptions &opt, std::FILE *out, std::FILE *err) {
    std::FILE *file = std::fopen(opt.path, "r");
    if (file == nullptr) {
        std::fprintf(err, "xchgdump: cannot open %s: %s\n", opt.path, std::strerror(errno));
        return 2;
    }
    Report rep(opt.path, out, opt.strict);
    std::vector<Applied> applied;
    std::vector<ProtoExchgEntry> loaded;
    Line text;
    int read_errno = 0;
    int entries = 0;
    long line = 0;
    bool full = false;
    while (!full && read_line(file, static_cast<size_t>(BUSXCHG_MAX_ENTRIES - entries), text, &read_errno)) {
        ++line;
        // A line of exactly 255 characters leaves only its newline for a
        // second read; trailing blank pieces change nothing.
        const size_t used = text.used > 0 ? text.used : 1;
        const bool is_long = used > 1;
        if (is_long)
            rep.warning(line, fmt("line longer than 255 characters: the loader reads it in %zu pieces and parses "
                                  "each as a line of its own",
                                  used));
        if (text.entries.empty() && !is_long) report_skipped(rep, line, text.first);
        for (const Line::Found &found : text.entries) {
            if (entries == BUSXCHG_MAX_ENTRIES) {
                rep.error(line, fmt("more than %d entries, the rest is ignored", BUSXCHG_MAX_ENTRIES));
                full = true;
                break;
            }
            ++entries;
            check_widths(rep, line, found.piece.c_str());
            check_entry(rep, found.e, line, opt.fieldbus, applied);
            loaded.push_back(found.e);
        }
    }
    std::fclose(file);
    if (read_errno != 0) {
        std::fprintf(err, "xchgdump: cannot read %s: %s\n", opt.path, std::strerror(read_errno));
        return 2;
    }
    std::fprintf(out, "%s: %s, %s, %s (fieldbus count %d %s)\n", opt.path,
                 count_of(entries, "entry", "entries").c_str(), count_of(rep.errors, "error", "errors").c_str(),
                 count_of(rep.warnings, "warning", "warnings").c_str(), opt.fieldbus, opt.fieldbus_from);
    int status = rep.errors > 0 ? 1 : 0;
    if (opt.points_path != nullptr) {
        int points = check_points(opt.points_path, loaded, opt.fieldbus, out, err);
        status = std::max(status, points);
    }
    return status;
}

}  // namespace xchgdump
