// xchgdump: shows the exchange table and the protocol memories of a running
// system without changing anything, or checks a configuration file before
// xchgload loads it.
#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attach.h"
#include "busxchg.h"
#include "check.h"
#include "dump.h"
#include "health.h"
#include "parse_number.h"
#include "points_view.h"
#include "shm/table.h"
#include "watch.h"

using namespace xchgdump;
using tools::attach_read_only;
using tools::Segment;
using tools::parse_number;

namespace {

// The ranges and defaults are written out as plain text here and in the error messages of main,
// while the checks use constants. A change to a constant such as BUSXCHG_MAX_PROTOCOLS or
// kWatchMaxMs therefore needs the same change in these texts.
const char kUsage[] =
    "Usage: xchgdump [-p N] [-t] [--out OFF:LEN] [--status OFF:LEN] [--now MS] [--json]\n"
    "       xchgdump --check FILE [--fieldbus-num N] [--strict] [--points POINTS]\n"
    "       xchgdump --points POINTS [-p N] [--now MS] [--json]\n"
    "       xchgdump --watch[=MS] [-p N] [--bytes OFF:LEN] [--log FILE] [--json]\n"
    "                [--count N] [--timeout MS] [--time=absolute|relative|delta]\n"
    "       xchgdump --watch[=MS] --points POINTS [-p N] [--point NAME]... [--json]\n"
    "                [--count N] [--timeout MS] [--time=absolute|relative|delta]\n"
    "       xchgdump --health [--watch[=MS]] [-p N] [--json]\n"
    "Shows the exchange table and the protocol memories of the running system\n"
    "without changing anything, or checks a configuration file for xchgload.\n"
    "Options:\n"
    "  -h, --help            show this text\n"
    "  -p, --protocol N      show only protocol N (0..5)\n"
    "  -t, --table-only      show only the exchange table\n"
    "      --out OFF:LEN     hex dump of output memory bytes OFF..OFF+LEN-1 (within 4096)\n"
    "      --status OFF:LEN  hex dump of status memory bytes OFF..OFF+LEN-1 (within 512)\n"
    "      --now MS          take MS as the clock reading the ages are taken at\n"
    "      --check FILE      check a configuration file as xchgload would load it\n"
    "      --fieldbus-num N  with --check: the device's number of protocols (0..6); by\n"
    "                        default fieldbus_num of the live exchange table, else 6\n"
    "                        (--fieldbus N is the same)\n"
    "      --strict          with --check: warnings count as errors\n"
    "      --points POINTS   the decoded values of the points of POINTS (busxchg-points(5));\n"
    "                        with --check: check the points against the file's entries;\n"
    "                        with --watch: a line per change of a point's value or state\n"
    "      --point NAME      with --watch --points: only this point (repeatable)\n"
    "      --json            the dump, or each line of --watch, as JSON\n"
    "      --watch[=MS]      print one line per change of the output memories, polling\n"
    "                        every MS ms (1..10000, default 50), until SIGINT or SIGTERM\n"
    "      --bytes OFF:LEN   with --watch: only output memory bytes OFF..OFF+LEN-1\n"
    "      --log FILE        with --watch: write the lines to FILE too, for xchgsend --replay\n"
    "      --count N         with --watch: exit after N changes (1..2147483647)\n"
    "      --timeout MS      with --watch: exit with status 3 after MS ms without a change\n"
    "                        (1..2147483647)\n"
    "      --time=FORM       with --watch: the time of a line as absolute (ISO 8601 UTC),\n"
    "                        relative (seconds since the start) or delta (seconds since\n"
    "                        the line before); by default (SECONDS.MICROSECONDS), as logged\n"
    "      --health          the delivery counters: per writer -> destination events,\n"
    "                        ids, failures, dropped ids, the unreachable mark and the\n"
    "                        last failure; per owner events received, ids skipped and\n"
    "                        connections closed; with --watch (default every 1000 ms)\n"
    "                        a line per change with rates per second\n"
    "      --version         show the version\n"
    "Numbers are decimal or 0x-prefixed hexadecimal.  Exit status: 0 success,\n"
    "1 usage error or an error found by --check, 2 a segment or file that cannot\n"
    "be read, 3 no change within --timeout.\n";

// Gives the reason first and then the whole usage text, both on stderr so that stdout carries only
// results. The returned 1 is the exit status for usage errors, which lets main write "return
// usage_error(...)".
int usage_error(const std::string &why) {
    std::fprintf(stderr, "xchgdump: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 1;
}

// OFF:LEN within a memory of size bytes.
bool parse_span(const char *text, int size, ByteSpan &span) {
    const char *colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    std::string offset(text, colon);
    long long off = 0, len = 0;
    // Each number is first held to size, so the sum cannot overflow. For a memory of 4096 bytes,
    // 4090:6 is accepted because it ends exactly at the end, and 4090:7 is refused. A length of 0
    // passes here; --bytes refuses it on its own. The span is written only on success.
    if (!parse_number(offset.c_str(), 0, size, off) || !parse_number(colon + 1, 0, size, len) || off + len > size)
        return false;
    span = {static_cast<int>(off), static_cast<int>(len)};
    return true;
}

// Codes for options that have no short letter. They start at 256, above any character value, so
// getopt_long's result cannot be confused with 'h', 'p' or 't'. The second enum starts at 300, and
// the two ranges must not meet because both are cases of the same switch.
enum LongOnly { kOut = 256, kStatus, kNow, kCheck, kFieldbus, kFieldbusNum, kStrict };

// The summary's "from --fieldbus" or "from --fieldbus-num".
const char *opt_from(const char *option) {
    return std::strcmp(option, "--fieldbus") == 0 ? "from --fieldbus" : "from --fieldbus-num";
}
// Options of the watch, the JSON form and the version.
enum WatchOnly { kWatch = 300, kJson, kBytes, kLog, kVersion, kHealth, kPoints, kCount, kTimeout, kTime, kPoint };

// Accepts the exact names only, without abbreviations or other letter case, and leaves mode
// untouched when none fits.
bool parse_time_mode(const char *text, TimeMode &mode) {
    static const struct {
        const char *name;
        TimeMode mode;
    } kModes[] = {{"absolute", TimeMode::absolute}, {"relative", TimeMode::relative}, {"delta", TimeMode::delta}};
    for (const auto &m : kModes)
        if (std::strcmp(text, m.name) == 0) {
            mode = m.mode;
            return true;
        }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    // getopt_long also accepts unambiguous abbreviations of these names, and an exact name wins
    // over a longer one that begins with it. That is why --point and --points, --time and
    // --timeout, or --fieldbus and --fieldbus-num can stand side by side. The row of zeros ends
    // the table and has to stay last.
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"protocol", required_argument, nullptr, 'p'},
        {"table-only", no_argument, nullptr, 't'},
        {"out", required_argument, nullptr, kOut},
        {"status", required_argument, nullptr, kStatus},
        {"now", required_argument, nullptr, kNow},
        {"check", required_argument, nullptr, kCheck},
        {"fieldbus", required_argument, nullptr, kFieldbus},
        {"watch", optional_argument, nullptr, kWatch},
        {"json", no_argument, nullptr, kJson},
        {"bytes", required_argument, nullptr, kBytes},
        {"log", required_argument, nullptr, kLog},
        {"version", no_argument, nullptr, kVersion},
        {"fieldbus-num", required_argument, nullptr, kFieldbusNum},
        {"strict", no_argument, nullptr, kStrict},
        {"health", no_argument, nullptr, kHealth},
        {"points", required_argument, nullptr, kPoints},
        {"count", required_argument, nullptr, kCount},
        {"timeout", required_argument, nullptr, kTimeout},
        {"time", required_argument, nullptr, kTime},
        {"point", required_argument, nullptr, kPoint},
        {nullptr, 0, nullptr, 0},
    };
    DumpOptions dump;
    CheckOptions check;
    // The given flags record that an option was present, which its value cannot always tell: --now
    // 0 is a legal reading, and --fieldbus-num 6 equals the default. The checks after the loop use
    // them to refuse options that the chosen mode would ignore.
    bool now_given = false, fieldbus_given = false, strict_given = false;
    const char *fieldbus_option = "--fieldbus";
    WatchOptions watch;
    bool watching = false, bytes_given = false, health = false, interval_given = false;
    const char *points_path = nullptr;
    int opt;
    long long value = 0;
    // The loop only stores values and checks each one by itself. Whether options fit together is
    // decided afterwards, so their order on the command line does not matter for that. Where a
    // single-valued option is repeated, the last one counts.
    while ((opt = getopt_long(argc, argv, "hp:t", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            // Help and version act at once, so a bad option before them is still reported while
            // anything after them is not looked at.
            std::fputs(kUsage, stdout);
            return 0;
        case 'p':
            if (!parse_number(optarg, 0, BUSXCHG_MAX_PROTOCOLS - 1, value))
                return usage_error(std::string("bad protocol '") + optarg + "': a number from 0 to 5");
            dump.protocol = static_cast<int>(value);
            break;
        case 't':
            dump.table_only = true;
            break;
        case kOut:
        case kStatus: {
            bool out = opt == kOut;
            int size = out ? BUSXCHG_OUT_MEM_SIZE : BUSXCHG_STATUS_MEM_SIZE;
            ByteSpan span{};
            if (!parse_span(optarg, size, span))
                return usage_error(std::string("bad ") + (out ? "--out" : "--status") + " '" + optarg +
                                   "': OFF:LEN with OFF + LEN at most " + std::to_string(size));
            (out ? dump.out_dumps : dump.status_dumps).push_back(span);
            break;
        }
        case kNow:
            // A clock reading: any 32-bit value, signed or not.
            if (!parse_number(optarg, INT32_MIN, UINT32_MAX, value))
                return usage_error(std::string("bad --now '") + optarg + "': a 32-bit clock reading in ms");
            // Signed and unsigned spellings of the same 32 bits end up equal: 4294967295 and -1
            // both become -1. Going through uint32_t first keeps the bits as they are.
            dump.now = static_cast<int32_t>(static_cast<uint32_t>(value));
            now_given = true;
            break;
        case kCheck:
            check.path = optarg;
            break;
        case kFieldbus:
        case kFieldbusNum:
            // The spelling used is remembered so that error messages and the summary of --check
            // name the option as the user typed it.
            fieldbus_option = opt == kFieldbus ? "--fieldbus" : "--fieldbus-num";
            if (!parse_number(optarg, 0, BUSXCHG_MAX_PROTOCOLS, value))
                return usage_error(std::string("bad ") + fieldbus_option + " '" + optarg + "': a number from 0 to 6");
            check.fieldbus = static_cast<int>(value);
            fieldbus_given = true;
            break;
        case kStrict:
            check.strict = strict_given = true;
            break;
        case kWatch:
            // The interval is optional and is recognised only in the form --watch=MS. With
            // "--watch 100" the 100 is a separate argument, which the check after the loop
            // refuses.
            if (optarg != nullptr) {
                if (!parse_number(optarg, kWatchMinMs, kWatchMaxMs, value))
                    return usage_error(std::string("bad --watch interval '") + optarg +
                                       "': a number of ms from 1 to 10000");
                watch.interval_ms = static_cast<int>(value);
                // Needed because --health has a default period of its own, which must give way
                // only to an interval the user really gave.
                interval_given = true;
            }
            watching = true;
            break;
        case kJson:
            // Set in both option sets because it is not yet known which mode will run.
            dump.json = watch.json = true;
            break;
        case kBytes:
            // An empty span is refused here, since a watch over no bytes could never see a change.
            if (!parse_span(optarg, BUSXCHG_OUT_MEM_SIZE, watch.bytes) || watch.bytes.len == 0)
                return usage_error(std::string("bad --bytes '") + optarg +
                                   "': OFF:LEN with LEN at least 1 and OFF + LEN at most 4096");
            bytes_given = true;
            break;
        case kLog:
            watch.log_path = optarg;
            break;
        case kHealth:
            health = true;
            break;
        case kPoints:
            points_path = optarg;
            break;
        case kCount:
            if (!parse_number(optarg, 1, kWatchMaxCount, value))
                return usage_error(std::string("bad --count '") + optarg + "': a number from 1 to 2147483647");
            watch.count = value;
            break;
        case kTimeout:
            if (!parse_number(optarg, 1, kWatchMaxTimeoutMs, value))
                return usage_error(std::string("bad --timeout '") + optarg + "': a number of ms from 1 to 2147483647");
            watch.timeout_ms = value;
            break;
        case kTime:
            if (!parse_time_mode(optarg, watch.time))
                return usage_error(std::string("bad --time '") + optarg + "': absolute, relative or delta");
            watch.time_given = true;
            break;
        case kPoint:
            if (optarg[0] == '\0') return usage_error("--point needs a point's name");
            watch.point_names.emplace_back(optarg);
            break;
        case kVersion:
            std::printf("xchgdump (libbusxchg) %s\n", BUSXCHG_VERSION_STRING);
            return 0;
        default:  // the option parser has said what was wrong
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    // getopt_long has moved all arguments that are not options to the end, so one comparison finds
    // any of them wherever they stood.
    if (optind < argc) return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    // Used only by the --check and dump branches at the end. The modes in between accept -p and so
    // test the two dump lists themselves.
    bool protocol_options = dump.protocol >= 0 || !dump.out_dumps.empty() || !dump.status_dumps.empty();

    // From here the modes are told apart, and the order matters: each branch returns, so the later
    // ones may rely on what the earlier ones have excluded. Points come first, then health, the
    // plain watch, --check and finally the dump.
    if (points_path != nullptr && points_path[0] == '\0') return usage_error("--points needs a file name");
    // Both numbers are at least 1 once parsed, so a value above 0 shows that the option was given.
    const bool watch_only = watch.count > 0 || watch.timeout_ms > 0 || watch.time_given;
    // The health watch is refused as well: HealthOptions has no field that could carry any of
    // these four.
    if ((watch_only || !watch.point_names.empty()) && (!watching || health))
        return usage_error("--count, --timeout, --time and --point go with --watch");
    if (!watch.point_names.empty() && points_path == nullptr) return usage_error("--point goes with --points");
    if (points_path != nullptr && health) return usage_error("--points goes with the dump, --check or --watch");
    if (points_path != nullptr && watching) {
        if (check.path != nullptr || dump.table_only || now_given || fieldbus_given || strict_given || bytes_given ||
            watch.log_path != nullptr || !dump.out_dumps.empty() || !dump.status_dumps.empty())
            return usage_error("--watch --points takes only -p, --point, --count, --timeout, --time and --json");
        // -p is parsed into the dump options whatever the mode, so each other mode that takes it
        // copies the protocol over.
        watch.protocol = dump.protocol;
        watch.points_path = points_path;
        return run_watch(watch, stdout, stderr);
    }
    // Without --check the points file is decoded against the running system. With --check it falls
    // through and is handed to run_check below.
    if (points_path != nullptr && check.path == nullptr) {
        if (dump.table_only || fieldbus_given || strict_given || bytes_given || watch.log_path != nullptr ||
            !dump.out_dumps.empty() || !dump.status_dumps.empty())
            return usage_error("--points takes only -p, --now and --json");
        PointsOptions p;
        p.path = points_path;
        p.protocol = dump.protocol;
        p.json = dump.json;
        // The clock is read only when no reading was given, so a fixed --now makes the ages
        // repeatable.
        p.now = now_given ? dump.now : sys_clock_ms();
        return run_points(p, stdout, stderr);
    }
    // Stays null when --points was not given; a path can get this far only together with --check.
    check.points_path = points_path;

    if (health) {
        if (check.path != nullptr || dump.table_only || now_given || fieldbus_given || strict_given || bytes_given ||
            watch.log_path != nullptr || !dump.out_dumps.empty() || !dump.status_dumps.empty())
            return usage_error("--health takes only --watch, -p and --json");
        HealthOptions h;
        h.protocol = dump.protocol;
        h.json = dump.json;
        // Otherwise the period of HealthOptions stands, 1000 ms, and not the shorter default of
        // the output watch. So --health --watch runs every 1000 ms and --health --watch=200 every
        // 200 ms.
        if (interval_given) h.interval_ms = watch.interval_ms;
        return watching ? run_health_watch(h, stdout, stderr) : run_health(h, stdout, stderr);
    }
    if (watching) {
        if (check.path != nullptr || dump.table_only || now_given || fieldbus_given || strict_given ||
            !dump.out_dumps.empty() || !dump.status_dumps.empty())
            return usage_error("--watch takes no --check, -t, --out, --status, --now, --fieldbus-num or --strict");
        // An empty name can come from --log= or from an empty shell variable, and is reported as a
        // usage error before the watch starts.
        if (watch.log_path != nullptr && watch.log_path[0] == '\0') return usage_error("--log needs a file name");
        watch.protocol = dump.protocol;
        return run_watch(watch, stdout, stderr);
    }
    // Neither a watch nor --health can reach this point, so these two options would have no effect
    // and are refused.
    if (bytes_given || watch.log_path != nullptr) return usage_error("--bytes and --log go with --watch");
    if (dump.json && check.path != nullptr) return usage_error("--json goes with the dump or --watch, not --check");

    if (check.path != nullptr) {
        // Here -p is refused too, through protocol_options, because the check looks at a file and
        // not at one protocol of the live system.
        if (protocol_options || dump.table_only || now_given)
            return usage_error("--check takes no -p, -t, --out, --status or --now");
        if (check.path[0] == '\0') return usage_error("--check needs a file name");
        if (fieldbus_given) {
            check.fieldbus_from = opt_from(fieldbus_option);
        } else {
            // Without an explicit number, the count comes from the running system's table,
            // attached read-only. If there is none, the file is checked against the maximum of 6.
            // fieldbus_from records which of the three sources was used, for the summary.
            Segment table = attach_read_only(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE);
            if (table.addr != nullptr) {
                check.fieldbus = busxchg::protocol_count(*static_cast<const ProtoExchgTable *>(table.addr));
                check.fieldbus_from = "from the live table";
            } else {
                check.fieldbus = BUSXCHG_MAX_PROTOCOLS;
                check.fieldbus_from = "by default: no live table";
            }
        }
        return run_check(check, stdout, stderr);
    }
    // Only the dump is left, so options that belong to --check are refused. The message names the
    // spelling the user chose.
    if (fieldbus_given) return usage_error(std::string(fieldbus_option) + " goes with --check");
    if (strict_given) return usage_error("--strict goes with --check");
    // --table-only leaves out the protocol memories, which are what -p, --out and --status select
    // from. --now is still accepted with it.
    if (dump.table_only && protocol_options) return usage_error("--table-only takes no -p, --out or --status");
    if (!now_given) dump.now = sys_clock_ms();
    if (dump.json) return run_dump_json(dump, stdout, stderr);
    // The result of the dump becomes the exit status, as with the other run functions above.
    return run_dump(dump, stdout, stderr);
}
