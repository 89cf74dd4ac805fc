#include "replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "line_reader.h"
#include "mapping.h"
#include "options.h"
#include "ticker.h"
#include "watch_log.h"
#include "write.h"

namespace xchgsend {

namespace {

// The longest log line a replay reads: a line of the watch names at most
// 4096 bytes and the ranges they fall in, well below this.  Only one line
// is held at a time, so an input without an end of line (/dev/zero) costs
// this much memory and no more.
constexpr size_t kMaxLogLine = size_t{1} << 20;

bool skipped_line(const std::string &text) {
    return text.find_first_not_of(" \t\r") == std::string::npos || text[0] == '#';
}

// One line of the log, parsed and mapped.  False with why set when it
// cannot be played; kind fallback and set lines map to no pieces.
bool map_line(const ProtoExchgTable *table, int protocols, const std::string &text, int only_src,
              tools::ChangeLine &line, std::vector<tools::Source> &pieces, std::string &why) {
    pieces.clear();
    if (!tools::parse_change_line(text, line, why)) return false;
    using tools::ChangeKind;
    if (line.kind == ChangeKind::kFallback || line.kind == ChangeKind::kSet) return true;  // the owner's own doing
    if (line.protocol >= protocols) {
        why = "protocol " + std::to_string(line.protocol) + " is not in this system";
        return false;
    }
    return tools::sources(*table, line.protocol, line.first, line.last, only_src, pieces, why);
}

// Monotonic time delta_us after start, without overflow: a line that lies
// before the first plays at once, one too far ahead waits for ever.
int64_t play_time(int64_t start, int64_t delta_us) {
    if (delta_us <= 0) return start;
    if (delta_us > (INT64_MAX - start) / 1000) return INT64_MAX;
    return start + delta_us * 1000;
}

bool write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// The log is read twice, holding one line at a time: the first pass checks
// every line, so a log that is bad, or cannot be read whole, plays
// nothing; the second plays it.  A regular file is read again from its
// start; any other input (a pipe, standard input, a device) is copied to
// an unnamed temporary file during the check, up to kMaxReplayCopy.
int replay(const ProtoExchgTable *table, int protocols, const char *path, int only_src, bool verbose) {
    const bool standard_input = std::strcmp(path, "-") == 0;
    Fd opened;
    int in = STDIN_FILENO;
    if (!standard_input) {
        opened.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (opened.fd < 0) {
            std::fprintf(stderr, "xchgsend: cannot open %s: %s\n", path, std::strerror(errno));
            return 2;
        }
        in = opened.fd;
    }
    // Where the input starts: standard input may have been read in part.
    struct stat st {};
    const off_t origin = fstat(in, &st) == 0 && S_ISREG(st.st_mode) ? lseek(in, 0, SEEK_CUR) : -1;
    const bool seekable = origin >= 0;
    Fd copy;
    if (!seekable) {
        copy.fd = tools::make_temporary_file();
        if (copy.fd < 0) {
            std::fprintf(stderr, "xchgsend: cannot make a temporary copy of %s in %s: %s\n", path,
                         std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp", std::strerror(errno));
            return 2;
        }
    }
    const std::string where = standard_input ? "-" : path;
    auto bad = [&](long number, const std::string &why) {
        return refuse(where + ":" + std::to_string(number) + ": " + why + "; nothing played");
    };
    auto stopped = [&]() {
        std::fprintf(stderr, "xchgsend: stopped by a signal while reading %s; nothing played\n", where.c_str());
        return 1;
    };

    std::string text, why;
    tools::ChangeLine line;
    std::vector<tools::Source> pieces;
    long lines = 0;
    unsigned long long copied = 0;
    // The copy is written in chunks.
    constexpr size_t kCopyChunk = 65536;
    std::string pending;
    auto flush_copy = [&]() {
        if (write_all(copy.fd, pending.data(), pending.size())) {
            pending.clear();
            return true;
        }
        std::fprintf(stderr, "xchgsend: cannot copy %s into a temporary file: %s; nothing played\n", where.c_str(),
                     std::strerror(errno));
        return false;
    };
    tools::LineReader first(in, kMaxLogLine);
    for (;;) {
        tools::LineReader::Result r = first.next(text);
        if (r == tools::LineReader::kEnd) break;
        if (r == tools::LineReader::kStopped) return stopped();
        if (r == tools::LineReader::kFailed) {
            std::fprintf(stderr, "xchgsend: cannot read %s: %s; nothing played\n", where.c_str(),
                         std::strerror(first.error()));
            return 2;
        }
        ++lines;
        if (r == tools::LineReader::kTooLong)
            return bad(lines, "line longer than " + std::to_string(kMaxLogLine) + " bytes");
        if (copy.fd >= 0) {
            copied += text.size() + 1;
            if (copied > kMaxReplayCopy) {
                std::fprintf(stderr,
                             "xchgsend: %s is longer than %llu MiB, the most a replay copies of an input it cannot "
                             "read twice; nothing played (give a file instead)\n",
                             where.c_str(), kMaxReplayCopy >> 20);
                return 1;
            }
            pending.append(text).push_back('\n');
            if (pending.size() >= kCopyChunk && !flush_copy()) return 2;
        }
        if (skipped_line(text)) continue;
        if (!map_line(table, protocols, text, only_src, line, pieces, why)) return bad(lines, why);
    }
    if (copy.fd >= 0 && !flush_copy()) return 2;
    const int again_fd = copy.fd >= 0 ? copy.fd : in;
    if (lseek(again_fd, copy.fd >= 0 ? 0 : origin, SEEK_SET) < 0) {
        std::fprintf(stderr, "xchgsend: cannot read %s again: %s; nothing played\n", where.c_str(),
                     std::strerror(errno));
        return 2;
    }

    // The lines checked, as many as there were: a log still growing
    // behind a watch is played as it was checked.
    tools::LineReader again(again_fd, kMaxLogLine);
    int64_t start = tools::monotonic_ns(), t0 = 0;
    bool first_line = true;
    for (long number = 1; number <= lines; ++number) {
        tools::LineReader::Result r = again.next(text);
        if (r == tools::LineReader::kStopped) break;
        if (r != tools::LineReader::kLine) {
            std::fprintf(stderr, "xchgsend: %s changed while it was played; stopped at line %ld\n", where.c_str(),
                         number);
            return 1;
        }
        if (skipped_line(text)) continue;
        if (!map_line(table, protocols, text, only_src, line, pieces, why)) {
            std::fprintf(stderr, "xchgsend: %s:%ld: %s; stopped (the log or the table changed while it was played)\n",
                         where.c_str(), number, why.c_str());
            return 1;
        }
        if (first_line) t0 = line.time_us;
        first_line = false;
        if (!sleep_until(play_time(start, line.time_us - t0))) break;
        if (pieces.empty()) {
            if (verbose)
                std::printf("xchgsend: line %ld: %s by the owner, not played\n", number, tools::kind_name(line.kind));
            continue;
        }
        for (const tools::Source &src : pieces) {
            if (!attach_as(src.src_protocol)) return 2;
            int size = src.last - src.first + 1;
            const uint8_t *data = line.bytes.data() + (src.first - line.first);
            if (verbose) {
                std::vector<tools::Applied> applied = tools::applying(*table, src.src_protocol, src.src_offset, size);
                for (const tools::Applied &a : applied)
                    std::printf("xchgsend: line %ld: %s\n", number,
                                tools::describe(a, src.src_protocol, src.src_offset).c_str());
            }
            if (line.kind == tools::ChangeKind::kTouchSet)
                inputMemTouch(src.src_offset, size, line.touch);
            else
                inputMemWrite(src.src_offset, size, data);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace xchgsend
