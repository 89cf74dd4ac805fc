/*
 * Turns the command line into an Options record in two stages: each value is checked against its
 * range as getopt_long delivers it, and the combination of modes, protocol and leftover words once
 * all options are read. The result is -1 to carry on with the filled record, or an exit status
 * after the help, version or error text is printed. Two settings bypass the record: --wait goes to
 * g_wait_ms, which attach_as hands to the library after attaching, and --quiet acts on the library
 * at once.
 */
#include "options.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>

#include "busxchg.h"
#include "parse_number.h"

namespace xchgsend {

using tools::parse_number;

// Has to be final before the first attach_as, which reads it after each successful protoMemAttach.
int g_wait_ms = 1000;

namespace {

// The limits in this text are typed by hand, as are those in the error messages below, so a
// changed range in parse_options or a new BUSXCHG_MAX_PROTOCOLS has to be carried over here.
const char kUsage[] =
    "Usage: xchgsend -p N [-v] OFFSET HEXBYTES...\n"
    "       xchgsend -p N [-v] --bits BITOFFSET BITS\n"
    "       xchgsend -p N [-v] --touch OFFSET LEN TOUCH\n"
    "       xchgsend -p N [-v] --every MS [--count N] [--random [--seed S]] OFFSET LEN\n"
    "       xchgsend [-p N] [-v] --replay FILE\n"
    "       xchgsend [-v] --points FILE NAME=VALUE...\n"
    "       xchgsend -p N [-v] --lines          (lines OFFSET HEXBYTES on standard input)\n"
    "       xchgsend [-v] --points FILE --lines (lines NAME=VALUE on standard input)\n"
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
    "      --points FILE   write typed values of the points of FILE (busxchg-points(5)),\n"
    "                      each as the protocol its in point names\n"
    "      --lines         read the writes from standard input, one a line, until its end\n"
    "                      or SIGINT or SIGTERM\n"
    "HEXBYTES are two hex digits a byte, in one word or several (01 02 or 0102).\n"
    "Numbers are decimal or 0x-prefixed hexadecimal.  A write is refused when any of\n"
    "its bytes is mapped by no entry it reaches, a typed value when it does not fit\n"
    "its point.  Exit status: 0 success, 1 usage error or refused write, 2 a system\n"
    "that cannot be reached, 3 written, but a destination's range events were lost\n"
    "(it is named on standard error).\n";

// Starts at 256, above every character code, so that none of these can be mistaken for 'h', 'p',
// 'v' or the '?' that getopt_long returns for an error.
enum LongOnly { kBits = 256, kTouch, kEvery, kCount, kRandom, kSeed, kReplay, kVersion, kWait, kQuiet, kPoints, kLines };

// Uses neither the text nor the context pointer, which is why --quiet can register it with
// nullptr.
extern "C" void drop_message(const char *, void *) {}

}  // namespace

int usage_error(const std::string &why) {
    std::fprintf(stderr, "xchgsend: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 1;
}

// Leaves the usage text out because the command line itself was well formed; replay, for instance,
// ends this way on a log line it cannot play.
int refuse(const std::string &why) {
    std::fprintf(stderr, "xchgsend: %s\n", why.c_str());
    return 1;
}

// Expects a fresh Options, since the later checks read its defaults as "not given": -1 for
// protocol and count, 0 for every, nullptr for the paths. After a result other than -1 the record
// may be half filled. When an option is repeated, the last value wins.
int parse_options(int argc, char **argv, Options &o) {
    // A null third column makes getopt_long return the fourth. It also accepts unambiguous
    // prefixes, so --co means --count until another option starting with "co" is added.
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
        {"points", required_argument, nullptr, kPoints},
        {"lines", no_argument, nullptr, kLines},
        {nullptr, 0, nullptr, 0},
    };
    long long value = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "hp:v", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            // Acts as soon as it is met: "-p x --help" is a usage error, while "--help -p x" shows
            // the help.
            std::fputs(kUsage, stdout);
            return 0;
        case kVersion:
            std::printf("xchgsend (libbusxchg) %s\n", BUSXCHG_VERSION_STRING);
            return 0;
        case 'p':
            if (!parse_number(optarg, 0, BUSXCHG_MAX_PROTOCOLS - 1, value))
                return usage_error(std::string("bad protocol '") + optarg + "': a number from 0 to 5");
            o.protocol = static_cast<int>(value);
            break;
        case 'v': o.verbose = true; break;
        case kBits: o.bits = true; break;
        case kTouch: o.touch = true; break;
        case kEvery:
            // The lower bound of 1 keeps 0 free to mean that --every was not given, which the mode
            // count below relies on.
            if (!parse_number(optarg, 1, 3600000, o.every))
                return usage_error(std::string("bad --every '") + optarg + "': a number of ms from 1 to 3600000");
            break;
        case kCount:
            if (!parse_number(optarg, 1, INT32_MAX, o.count))
                return usage_error(std::string("bad --count '") + optarg + "': a number of writes, at least 1");
            break;
        case kRandom: o.random = true; break;
        case kSeed:
            if (!parse_number(optarg, 0, UINT32_MAX, o.seed))
                return usage_error(std::string("bad --seed '") + optarg + "': a number from 0 to 4294967295");
            // 0 is both a valid seed and the default, so a flag has to record that --seed was
            // given. --every and --count need none, as their defaults lie outside their ranges.
            o.seed_given = true;
            break;
        // Keeps a pointer into argv, not a copy, as --points does, so argv has to outlive the
        // record.
        case kReplay: o.replay_path = optarg; break;
        case kWait:
            if (!parse_number(optarg, 1, BUSXCHG_CONNECT_BUDGET_MAX_MS, value))
                return usage_error(std::string("bad --wait '") + optarg + "': a number of ms from 1 to 3600000");
            g_wait_ms = static_cast<int>(value);
            break;
        // Registered while parsing, so messages from a later attach are dropped too. The tool's
        // own errors go straight to standard error and still appear.
        case kQuiet: busxchg_set_message_handler(drop_message, nullptr); break;
        case kPoints: o.points_path = optarg; break;
        case kLines: o.lines = true; break;
        default:  // the option parser has said what was wrong
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    o.args.assign(argv + optind, argv + argc);
    // --points and --lines share one term because they may be combined: "--points f --lines"
    // counts 1, "--bits --every 10" counts 2 and is refused. A count of 0 is the plain write of
    // HEXBYTES at OFFSET.
    int modes = (o.bits ? 1 : 0) + (o.touch ? 1 : 0) + (o.every != 0 ? 1 : 0) + (o.replay_path != nullptr ? 1 : 0) +
                (o.points_path != nullptr || o.lines ? 1 : 0);
    if (modes > 1) return usage_error("--bits, --touch, --every, --replay and --points or --lines exclude each other");
    if (o.every == 0 && (o.count >= 0 || o.random)) return usage_error("--count and --random go with --every");
    // --random was tied to --every just above, so this ties --seed to --every as well.
    if (o.seed_given && !o.random) return usage_error("--seed goes with --random");
    // The order of the branches decides what -p means: an optional filter for --replay, forbidden
    // with --points, required otherwise. Together with --points, --lines is handled in the second
    // branch, so the last one sees it only on its own.
    if (o.replay_path != nullptr) {
        if (!o.args.empty()) return usage_error("--replay takes no other arguments");
        if (o.replay_path[0] == '\0') return usage_error("--replay needs a file name (- for standard input)");
    } else if (o.points_path != nullptr) {
        if (o.points_path[0] == '\0') return usage_error("--points needs a file name");
        if (o.protocol >= 0) return usage_error("--points takes no -p: each point names its protocol");
        // Exactly one source of writes is accepted: "--points f A=1" and "--points f --lines"
        // pass, "--points f" and "--points f --lines A=1" do not.
        if (o.lines ? !o.args.empty() : o.args.empty())
            return usage_error(o.lines ? "--lines takes its writes from standard input, not arguments"
                                       : "--points takes NAME=VALUE writes (or --lines)");
    } else if (o.protocol < 0) {
        return usage_error("-p N is needed: the protocol to write as");
    } else if (o.lines && !o.args.empty()) {
        return usage_error("--lines takes its writes from standard input, not arguments");
    }
    return -1;
}

}  // namespace xchgsend
