// xchgsend: writes input into the running system as one of its protocols,
// with exactly the calls a protocol process makes (inputMemWrite,
// inputMemWriteBit, inputMemTouch), so the exchange table routes it and the
// owners get their range events.  It attaches with protoMemAttach and never
// clears or registers anything.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "attach.h"
#include "busxchg.h"
#include "mapping.h"
#include "parse_number.h"
#include "segment_access.h"
#include "ticker.h"
#include "watch_log.h"

using namespace xchgsend;
using tools::parse_number;

namespace {

const char kUsage[] =
    "Usage: xchgsend -p N [-v] OFFSET HEXBYTES...\n"
    "       xchgsend -p N [-v] --bits BITOFFSET BITS\n"
    "       xchgsend -p N [-v] --touch OFFSET LEN TOUCH\n"
    "       xchgsend -p N [-v] --every MS [--count N] [--random [--seed S]] OFFSET LEN\n"
    "       xchgsend [-p N] [-v] --replay FILE\n"
    "Writes input into the running system as protocol N, with the calls a protocol\n"
    "process makes, so the exchange table routes it and owners get range events.\n"
    "Options:\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "  -p, --protocol N    write as protocol N (0..5, below the table's fieldbus_num)\n"
    "  -v, --verbose       say which exchange entries each write goes through\n"
    "      --bits          write BITS (0s and 1s, first bit first) from input bit BITOFFSET\n"
    "      --touch         refresh the time stamps of LEN mapped bytes from OFFSET and\n"
    "                      set their touch state to TOUCH (nonzero: not supervised)\n"
    "      --every MS      write LEN bytes at OFFSET every MS ms (1..3600000): a counter\n"
    "                      (little-endian, from 1), or random bytes with --random\n"
    "      --count N       with --every: N writes (default: until SIGINT or SIGTERM)\n"
    "      --random        with --every: random bytes instead of the counter\n"
    "      --seed S        with --random: the seed, for a repeatable sequence\n"
    "      --wait MS       try at most MS ms (1..3600000, default 1000) to reach a\n"
    "                      destination before its range event counts as lost\n"
    "      --quiet         do not print the library's fixed messages\n"
    "      --replay FILE   play the changes of an xchgdump --watch log (- for standard\n"
    "                      input) with their original spacing, each as the protocol\n"
    "                      whose entry maps the logged bytes (only protocol N with -p)\n"
    "HEXBYTES are two hex digits a byte, in one word or several (01 02 or 0102).\n"
    "Numbers are decimal or 0x-prefixed hexadecimal.  A write is refused when any of\n"
    "its bytes is mapped by no entry it reaches.  Exit status: 0 success, 1 usage\n"
    "error or refused write, 2 a system that cannot be reached, 3 written, but a\n"
    "destination's range events were lost (it is named on standard error).\n";

int usage_error(const std::string &why) {
    std::fprintf(stderr, "xchgsend: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 1;
}

int refuse(const std::string &why) {
    std::fprintf(stderr, "xchgsend: %s\n", why.c_str());
    return 1;
}

bool parse_hex(const std::vector<std::string> &words, std::vector<uint8_t> &bytes) {
    for (const std::string &w : words) {
        if (w.empty() || w.size() % 2 != 0) return false;
        for (size_t i = 0; i < w.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(w[i])) ||
                !std::isxdigit(static_cast<unsigned char>(w[i + 1])))
                return false;
            bytes.push_back(static_cast<uint8_t>(std::strtoul(w.substr(i, 2).c_str(), nullptr, 16)));
        }
    }
    return !bytes.empty();
}

// Sleeps until the monotonic time at; false when a stop signal came first.
// Sleeps an hour at most at a time, so that every wait fits the system's
// time_t, however far ahead at lies.
bool sleep_until(int64_t at) {
    constexpr int64_t kStepNs = int64_t{3600} * 1000000000;
    while (!tools::stop_requested()) {
        const int64_t now = tools::monotonic_ns();
        if (now >= at) return true;
        tools::wait_for_stop(std::min(at - now, kStepNs));
    }
    return false;
}

// For a refusal: which group's members have access to the segment.
std::string refusal_hint(int error, int key) { return error == EACCES ? tools::refusal_hint(key) : std::string(); }

int g_wait_ms = 1000;

// The delivery budget is set after attaching, which applies the environment's.
bool attach_as(int protocol) {
    if (protoMemAttach(protocol) == 0) return busxchg_set_connect_budget_ms(g_wait_ms) == 0;
    const int error = errno;
    std::string hint = refusal_hint(error, BUSXCHG_TABLE_KEY);
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS && hint.empty(); ++i) hint = refusal_hint(error, BUSXCHG_MEM_KEY_BASE + i);
    std::fprintf(stderr, "xchgsend: cannot attach the system as protocol %d: %s%s\n", protocol, std::strerror(error),
                 hint.c_str());
    return false;
}

// Checks that every byte of the request is mapped; with -v says which
// entries it goes through.
bool check_request(const ProtoExchgTable *table, int src, int64_t offset, int64_t size, bool verbose) {
    std::vector<Applied> applied = applying(*table, src, offset, size);
    std::string why = refusal(applied, src, offset, size);
    if (!why.empty()) {
        std::fprintf(stderr, "xchgsend: %s; nothing written\n", why.c_str());
        return false;
    }
    if (verbose)
        for (const Applied &a : applied) std::printf("xchgsend: %s\n", describe(a, src, offset).c_str());
    std::fflush(stdout);  // said before the write, also into a pipe
    return true;
}

// The longest log line a replay reads: a line of the watch names at most
// 4096 bytes and the ranges they fall in, well below this.  Only one line
// is held at a time, so an input without an end of line (/dev/zero) costs
// this much memory and no more.
constexpr size_t kMaxLogLine = size_t{1} << 20;

enum class LineRead { kLine, kEnd, kTooLong, kFailed };

// Reads one line without its newline.  kFailed with err set when a read
// failed; kTooLong, having read no further, past kMaxLogLine bytes.
LineRead read_log_line(std::FILE *in, std::string &text, int &err) {
    text.clear();
    errno = 0;
    for (;;) {
        int c = getc_unlocked(in);
        if (c == EOF) {
            if (std::ferror(in)) {
                err = errno != 0 ? errno : EIO;
                return LineRead::kFailed;
            }
            return text.empty() ? LineRead::kEnd : LineRead::kLine;
        }
        if (c == '\n') return LineRead::kLine;
        if (text.size() == kMaxLogLine) return LineRead::kTooLong;
        text.push_back(static_cast<char>(c));
    }
}

bool skipped_line(const std::string &text) {
    return text.find_first_not_of(" \t\r") == std::string::npos || text[0] == '#';
}

// One line of the log, parsed and mapped.  False with why set when it
// cannot be played; kind fallback and set lines map to no pieces.
bool map_line(const ProtoExchgTable *table, int protocols, const std::string &text, int only_src, tools::ChangeLine &line,
              std::vector<Source> &pieces, std::string &why) {
    pieces.clear();
    if (!tools::parse_change_line(text, line, why)) return false;
    using tools::ChangeKind;
    if (line.kind == ChangeKind::kFallback || line.kind == ChangeKind::kSet) return true;  // the owner's own doing
    if (line.protocol >= protocols) {
        why = "protocol " + std::to_string(line.protocol) + " is not in this system";
        return false;
    }
    return sources(*table, line.protocol, line.first, line.last, only_src, pieces, why);
}

// Monotonic time delta_us after start, without overflow: a line that lies
// before the first plays at once, one too far ahead waits for ever.
int64_t play_time(int64_t start, int64_t delta_us) {
    if (delta_us <= 0) return start;
    if (delta_us > (INT64_MAX - start) / 1000) return INT64_MAX;
    return start + delta_us * 1000;
}

// The log is read twice, holding one line at a time: the first pass checks
// every line, so a log that is bad, or cannot be read whole, plays
// nothing; the second plays it.  A regular file is read again from its
// start; any other input (a pipe, standard input, a device) is copied to
// an unnamed temporary file during the check.
int replay(const ProtoExchgTable *table, int protocols, const char *path, int only_src, bool verbose) {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(nullptr, std::fclose);
    std::FILE *in = stdin;
    if (std::strcmp(path, "-") != 0) {
        file.reset(std::fopen(path, "r"));
        if (!file) {
            std::fprintf(stderr, "xchgsend: cannot open %s: %s\n", path, std::strerror(errno));
            return 2;
        }
        in = file.get();
    }
    // Where the input starts: standard input may have been read in part.
    struct stat st {};
    const off_t origin = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) ? ftello(in) : -1;
    const bool seekable = origin >= 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> copy(nullptr, std::fclose);
    if (!seekable) {
        copy.reset(std::tmpfile());
        if (!copy) {
            std::fprintf(stderr, "xchgsend: cannot make a temporary copy of %s: %s\n", path, std::strerror(errno));
            return 2;
        }
    }
    const std::string where = std::strcmp(path, "-") == 0 ? "-" : path;
    auto bad = [&](long number, const std::string &why) {
        return refuse(where + ":" + std::to_string(number) + ": " + why + "; nothing played");
    };

    std::string text, why;
    tools::ChangeLine line;
    std::vector<Source> pieces;
    long lines = 0;
    int err = 0;
    for (;;) {
        LineRead r = read_log_line(in, text, err);
        if (r == LineRead::kEnd) break;
        if (r == LineRead::kFailed) {
            std::fprintf(stderr, "xchgsend: cannot read %s: %s; nothing played\n", where.c_str(), std::strerror(err));
            return 2;
        }
        ++lines;
        if (r == LineRead::kTooLong)
            return bad(lines, "line longer than " + std::to_string(kMaxLogLine) + " bytes");
        if (copy) {
            std::fwrite(text.data(), 1, text.size(), copy.get());
            std::fputc('\n', copy.get());
        }
        if (skipped_line(text)) continue;
        if (!map_line(table, protocols, text, only_src, line, pieces, why)) return bad(lines, why);
    }
    std::FILE *again = copy ? copy.get() : in;
    if ((copy && std::fflush(again) != 0) || fseeko(again, copy ? 0 : origin, SEEK_SET) != 0 || std::ferror(again)) {
        std::fprintf(stderr, "xchgsend: cannot read %s again: %s; nothing played\n", where.c_str(),
                     std::strerror(errno));
        return 2;
    }

    // The lines checked, as many as there were: a log still growing
    // behind a watch is played as it was checked.
    int64_t start = tools::monotonic_ns(), t0 = 0;
    bool first = true;
    for (long number = 1; number <= lines; ++number) {
        LineRead r = read_log_line(again, text, err);
        if (r != LineRead::kLine) {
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
        if (first) t0 = line.time_us;
        first = false;
        if (!sleep_until(play_time(start, line.time_us - t0))) break;
        if (pieces.empty()) {
            if (verbose) std::printf("xchgsend: line %ld: %s by the owner, not played\n", number,
                                     tools::kind_name(line.kind));
            continue;
        }
        for (const Source &src : pieces) {
            if (!attach_as(src.src_protocol)) return 2;
            int size = src.last - src.first + 1;
            const uint8_t *data = line.bytes.data() + (src.first - line.first);
            if (verbose) {
                std::vector<Applied> applied = applying(*table, src.src_protocol, src.src_offset, size);
                for (const Applied &a : applied)
                    std::printf("xchgsend: line %ld: %s\n", number, describe(a, src.src_protocol, src.src_offset).c_str());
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

// Little-endian step number in len bytes (bytes past 8 stay 0).
void counter_bytes(uint64_t step, std::vector<uint8_t> &bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < 8 ? static_cast<uint8_t>(step >> (8 * i)) : 0;
}

enum LongOnly { kBits = 256, kTouch, kEvery, kCount, kRandom, kSeed, kReplay, kVersion, kWait, kQuiet };

extern "C" void drop_message(const char *, void *) {}

// After writing: 3, naming them, when range events to a destination were lost.
int delivery_status() {
    int status = 0;
    for (int dst = 0; dst < BUSXCHG_MAX_PROTOCOLS; ++dst) {
        BusxchgDelivery d;
        if (busxchg_get_delivery(dst, &d) != 0 || d.connect_failures == 0) continue;
        std::fprintf(stderr,
                     "xchgsend: protocol %d could not be reached (%s): %llu range event%s lost; the data is in its "
                     "memory\n",
                     dst, std::strerror(d.last_errno), static_cast<unsigned long long>(d.connect_failures),
                     d.connect_failures == 1 ? "" : "s");
        status = 3;
    }
    return status;
}

int run(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) {
    const int status = run(argc, argv);
    return status != 0 ? status : delivery_status();
}

namespace {

int run(int argc, char **argv) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"protocol", required_argument, nullptr, 'p'},
        {"verbose", no_argument, nullptr, 'v'},
        {"bits", no_argument, nullptr, kBits},
        {"touch", no_argument, nullptr, kTouch},
        {"every", required_argument, nullptr, kEvery},
        {"count", required_argument, nullptr, kCount},
        {"random", no_argument, nullptr, kRandom},
        {"seed", required_argument, nullptr, kSeed},
        {"replay", required_argument, nullptr, kReplay},
        {"wait", required_argument, nullptr, kWait},
        {"quiet", no_argument, nullptr, kQuiet},
        {nullptr, 0, nullptr, 0},
    };
    int protocol = -1;
    bool verbose = false, bits = false, touch = false, random = false, seed_given = false;
    long long every = 0, count = -1, seed = 0, value = 0;
    const char *replay_path = nullptr;
    int opt;
    while ((opt = getopt_long(argc, argv, "hp:v", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case kVersion:
            std::printf("xchgsend (libbusxchg) %s\n", BUSXCHG_VERSION_STRING);
            return 0;
        case 'p':
            if (!parse_number(optarg, 0, BUSXCHG_MAX_PROTOCOLS - 1, value))
                return usage_error(std::string("bad protocol '") + optarg + "': a number from 0 to 5");
            protocol = static_cast<int>(value);
            break;
        case 'v': verbose = true; break;
        case kBits: bits = true; break;
        case kTouch: touch = true; break;
        case kEvery:
            if (!parse_number(optarg, 1, 3600000, every))
                return usage_error(std::string("bad --every '") + optarg + "': a number of ms from 1 to 3600000");
            break;
        case kCount:
            if (!parse_number(optarg, 1, INT32_MAX, count))
                return usage_error(std::string("bad --count '") + optarg + "': a number of writes, at least 1");
            break;
        case kRandom: random = true; break;
        case kSeed:
            if (!parse_number(optarg, 0, UINT32_MAX, seed))
                return usage_error(std::string("bad --seed '") + optarg + "': a number from 0 to 4294967295");
            seed_given = true;
            break;
        case kReplay: replay_path = optarg; break;
        case kWait:
            if (!parse_number(optarg, 1, BUSXCHG_CONNECT_BUDGET_MAX_MS, value))
                return usage_error(std::string("bad --wait '") + optarg + "': a number of ms from 1 to 3600000");
            g_wait_ms = static_cast<int>(value);
            break;
        case kQuiet: busxchg_set_message_handler(drop_message, nullptr); break;
        default:  // the option parser has said what was wrong
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    std::vector<std::string> args(argv + optind, argv + argc);
    int modes = (bits ? 1 : 0) + (touch ? 1 : 0) + (every != 0 ? 1 : 0) + (replay_path != nullptr ? 1 : 0);
    if (modes > 1) return usage_error("--bits, --touch, --every and --replay exclude each other");
    if (every == 0 && (count >= 0 || random)) return usage_error("--count and --random go with --every");
    if (seed_given && !random) return usage_error("--seed goes with --random");
    if (replay_path != nullptr) {
        if (!args.empty()) return usage_error("--replay takes no other arguments");
        if (replay_path[0] == '\0') return usage_error("--replay needs a file name (- for standard input)");
    } else if (protocol < 0) {
        return usage_error("-p N is needed: the protocol to write as");
    }

    // Arguments of the mode, checked before the system is looked at.
    long long offset = 0, len = 0, touch_value = 0;
    std::vector<uint8_t> data;
    std::string bit_text;
    if (bits) {
        if (args.size() != 2 || !parse_number(args[0].c_str(), 0, INT32_MAX, offset))
            return usage_error("--bits takes BITOFFSET (0 or more) and BITS");
        bit_text = args[1];
        if (bit_text.empty() || bit_text.find_first_not_of("01") != std::string::npos ||
            bit_text.size() > 8 * BUSXCHG_OUT_MEM_SIZE)
            return usage_error("bad bits '" + bit_text + "': 0s and 1s, at most 32768 of them");
    } else if (touch) {
        if (args.size() != 3 || !parse_number(args[0].c_str(), 0, INT32_MAX, offset) ||
            !parse_number(args[1].c_str(), 1, BUSXCHG_OUT_MEM_SIZE, len) ||
            !parse_number(args[2].c_str(), 0, 255, touch_value))
            return usage_error("--touch takes OFFSET (0 or more), LEN (1..4096) and TOUCH (0..255)");
    } else if (every != 0) {
        if (args.size() != 2 || !parse_number(args[0].c_str(), 0, INT32_MAX, offset) ||
            !parse_number(args[1].c_str(), 1, BUSXCHG_OUT_MEM_SIZE, len))
            return usage_error("--every takes OFFSET (0 or more) and LEN (1..4096)");
    } else if (replay_path == nullptr) {
        std::vector<std::string> hex(args.begin() + (args.empty() ? 0 : 1), args.end());
        if (args.size() < 2 || !parse_number(args[0].c_str(), 0, INT32_MAX, offset))
            return usage_error("a write takes OFFSET (0 or more) and HEXBYTES");
        if (!parse_hex(hex, data) || data.size() > BUSXCHG_OUT_MEM_SIZE)
            return usage_error("bad HEXBYTES: two hex digits a byte, at most 4096 bytes");
    }

    // The live exchange table, mapped read-only for the checks.
    const tools::LiveTable live = tools::open_live_table("xchgsend", protocol, stderr);
    if (live.table == nullptr) return 2;
    const ProtoExchgTable *table = live.table;
    if (replay_path != nullptr) {
        tools::catch_stop_signals();
        return replay(table, live.count, replay_path, protocol, verbose);
    }

    if (bits) {
        int64_t first_byte = offset / 8;
        int64_t bytes = (offset % 8 + static_cast<int64_t>(bit_text.size()) + 7) / 8;
        if (!check_request(table, protocol, first_byte, bytes, verbose)) return 1;
        std::vector<uint8_t> packed((bit_text.size() + 7) / 8, 0);
        for (size_t i = 0; i < bit_text.size(); ++i)
            if (bit_text[i] == '1') packed[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        if (!attach_as(protocol)) return 2;
        return inputMemWriteBit(static_cast<int>(offset), static_cast<int>(bit_text.size()), packed.data()) == 0 ? 0 : 2;
    }
    if (touch) {
        if (!check_request(table, protocol, offset, len, verbose)) return 1;
        if (!attach_as(protocol)) return 2;
        return inputMemTouch(static_cast<int>(offset), static_cast<int>(len), static_cast<int>(touch_value)) == 0 ? 0 : 2;
    }
    if (every != 0) {
        tools::catch_stop_signals();  // before anything is said, so a stop is never lost
        if (!check_request(table, protocol, offset, len, verbose)) return 1;
        if (!attach_as(protocol)) return 2;
        std::mt19937 gen(seed_given ? static_cast<uint32_t>(seed) : std::random_device{}());
        std::vector<uint8_t> bytes(static_cast<size_t>(len));
        int64_t next = tools::monotonic_ns();
        for (long long step = 1; count < 0 || step <= count; ++step) {
            if (!sleep_until(next)) break;
            if (random)
                for (uint8_t &b : bytes) b = static_cast<uint8_t>(gen());
            else
                counter_bytes(static_cast<uint64_t>(step), bytes);
            inputMemWrite(static_cast<int>(offset), static_cast<int>(len), bytes.data());
            next += every * 1000000;
        }
        return 0;
    }
    if (!check_request(table, protocol, offset, static_cast<int64_t>(data.size()), verbose)) return 1;
    if (!attach_as(protocol)) return 2;
    return inputMemWrite(static_cast<int>(offset), static_cast<int>(data.size()), data.data()) == 0 ? 0 : 2;
}

}  // namespace
