#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "busxchg.h"
#include "config_parse.h"
#include "text.h"

namespace xchgdump {

namespace {

class Report {
public:
    Report(const char *path, std::FILE *out) : path_(path), out_(out) {}
    void error(long line, const std::string &text) {
        std::fprintf(out_, "%s:%ld: error: %s\n", path_, line, text.c_str());
        ++errors;
    }
    void warning(long line, const std::string &text) {
        std::fprintf(out_, "%s:%ld: warning: %s\n", path_, line, text.c_str());
        ++warnings;
    }
    int errors = 0;
    int warnings = 0;

private:
    const char *path_;
    std::FILE *out_;
};

// An entry the writers apply, with the line it came from.
struct Applied {
    ProtoExchgEntry e;
    long line;
    int64_t dst_lo, dst_hi;  // destination bytes [lo, hi) inside the output memory
};

bool blank(const std::string &piece) { return piece.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// One line of the file as the loader's reads see it: pieces of at most 255
// characters, the last one holding the newline.  False at the end of the
// file or on a read error (*read_errno then set).
bool read_line(std::FILE *file, std::vector<std::string> &pieces, int *read_errno) {
    pieces.clear();
    char buf[xchgload::kLineBuf];
    for (;;) {
        // Cleared first, so a newline anywhere in it was read by this call.
        std::memset(buf, 0, sizeof buf);
        if (std::fgets(buf, sizeof buf, file) == nullptr) {
            if (std::ferror(file)) *read_errno = errno;
            break;
        }
        pieces.emplace_back(buf);
        if (std::memchr(buf, '\n', sizeof buf - 1) != nullptr) break;
    }
    return !pieces.empty() && *read_errno == 0;
}

// A single-piece line that gave no entry.  Comments and blank lines are
// what the file format allows; anything else is probably a mistake.
void report_skipped(Report &rep, long line, const std::string &piece) {
    if (!piece.empty() && piece[0] == '#') return;
    size_t first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return;
    if (piece[first] == '#') {
        rep.warning(line, "line skipped: '#' starts a comment only as the first character of a line");
        return;
    }
    // The same scan as the loader's, only to say how far it got.
    unsigned tag;
    int w[5];
    int got = std::sscanf(piece.c_str(), "%x %d %d %d %d %d", &tag, &w[0], &w[1], &w[2], &w[3], &w[4]);
    if (got <= 0)
        rep.warning(line, "line skipped: it holds no entry (a hexadecimal tag and five decimal numbers)");
    else
        rep.warning(line, fmt("line skipped: it holds %d of the 6 numbers of an entry", got));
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
    Report rep(opt.path, out);
    std::vector<Applied> applied;
    std::vector<std::string> pieces;
    int read_errno = 0;
    int entries = 0;
    long line = 0;
    bool full = false;
    while (!full && read_line(file, pieces, &read_errno)) {
        ++line;
        // A line of exactly 255 characters leaves only its newline for a
        // second read; trailing blank pieces change nothing.
        size_t used = pieces.size();
        while (used > 1 && blank(pieces[used - 1])) --used;
        bool is_long = used > 1;
        if (is_long)
            rep.warning(line, fmt("line longer than 255 characters: the loader reads it in %zu pieces and parses "
                                  "each as a line of its own",
                                  used));
        for (size_t i = 0; i < pieces.size(); ++i) {
            ProtoExchgEntry e{};
            if (!xchgload::parse_entry_line(pieces[i].c_str(), e)) {
                if (!is_long && i == 0) report_skipped(rep, line, pieces[i]);
                continue;
            }
            if (entries == BUSXCHG_MAX_ENTRIES) {
                rep.error(line, fmt("more than %d entries, the rest is ignored", BUSXCHG_MAX_ENTRIES));
                full = true;
                break;
            }
            ++entries;
            check_entry(rep, e, line, opt.fieldbus, applied);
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
    return rep.errors > 0 ? 1 : 0;
}

}  // namespace xchgdump
