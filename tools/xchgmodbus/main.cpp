// xchgmodbus: a Modbus TCP server on the exchange.  It runs as one protocol
// of the gateway: what clients write into holding registers and coils goes
// into the protocol's input and on through the exchange table; what clients
// read from input registers and discrete inputs comes from its output
// memory, under supervision.  Which address is which byte is the map file.
#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "busxchg.h"
#include "map_file.h"
#include "parse_number.h"
#include "server.h"
#include "status.h"

using namespace xchgmodbus;

namespace {

const char kDefaultConfig[] = "/etc/busxchg/xchgmodbus.conf";
const char kDefaultRunDir[] = "/run/xchgmodbus";
constexpr size_t kMaxConfigBytes = 64 * 1024;

const char kUsage[] =
    "Usage: xchgmodbus [--config FILE] --protocol N --map FILE [--listen ADDR:PORT] [--unit ID]\n"
    "                  [--max-clients K] [--frame-timeout MS] [--run-dir DIR] [--quiet]\n"
    "       xchgmodbus --check --map FILE\n"
    "       xchgmodbus --status [--run-dir DIR]\n"
    "A Modbus TCP server that is protocol N of the exchange: holding registers and\n"
    "coils that clients write go to the protocol's input, input registers and\n"
    "discrete inputs that they read come from its output memory; the map file says\n"
    "which address is which byte (see xchgmodbus(1)).\n"
    "Options (also from the configuration file, as NAME = VALUE lines):\n"
    "  -h, --help             show this text\n"
    "      --version          show the version\n"
    "      --config FILE      read the options there (default /etc/busxchg/xchgmodbus.conf;\n"
    "                         the command line wins)\n"
    "  -p, --protocol N       serve as protocol N (0..5)\n"
    "  -m, --map FILE         the map file\n"
    "  -l, --listen ADDR:PORT the IPv4 address and port (default 127.0.0.1:502); an\n"
    "                         address beyond loopback lets every host that reaches it\n"
    "                         write into the exchange\n"
    "  -u, --unit ID          answer only unit ID (0..255); others get exception 0x0B\n"
    "                         (default: every unit)\n"
    "      --max-clients K    clients at once (1..256, default 8); one more is closed at once\n"
    "      --frame-timeout MS close a client whose frame stays incomplete MS ms\n"
    "                         (10..3600000, default 2000)\n"
    "      --run-dir DIR      where the status file is (default $RUNTIME_DIRECTORY, else\n"
    "                         /run/xchgmodbus)\n"
    "      --quiet            no start and stop lines on standard output\n"
    "      --check            check the map file, say what it serves, and exit\n"
    "      --status           print the counters of the running server\n"
    "Exit status: 0 success, 1 usage or configuration error, 2 the server could not\n"
    "start, 3 --status: not running.\n";

struct Options {
    // The command line and the configuration file fill the same map, so the code that checks a
    // value needs no knowledge of where it came from.
    std::map<std::string, std::string> values;  // by long option name
    bool check = false, status = false;
};

// Returns the exit status for a usage error, so that main can return the call itself.
int usage_error(const std::string &why) {
    std::fprintf(stderr, "xchgmodbus: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 1;
}

// Reads at most limit bytes into text. On failure why holds the reason; after a failed open errno
// is also left for read_config, which tells a missing file from other errors by it.
bool read_file(const std::string &path, size_t limit, std::string &text, std::string &why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    // One byte more than allowed is asked for, so a file that is too long shows itself by its size
    // after the read: with a limit of 65536, a count of 65537 means longer.
    text.assign(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit + 1));
    // A file shorter than the buffer sets the end and fail flags but not bad, so a normal short
    // read goes on, and gcount gives its true length.
    if (in.bad()) {
        why = "read error";
        return false;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > limit) {
        why = "longer than " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

// The names a configuration file may set. Options such as quiet, check and status are not among
// them, so a line naming one is an error.
const char *const kConfigNames[] = {"protocol", "map", "listen", "unit", "max-clients", "frame-timeout", "run-dir"};

// NAME = VALUE lines; # comments.  Values already given on the command
// line are kept.
bool read_config(const std::string &path, bool must_exist, Options &opt) {
    std::string text, why;
    if (!read_file(path, kMaxConfigBytes, text, why)) {
        // Only the default file may be missing; one named with --config has to exist.
        if (!must_exist && errno == ENOENT) return true;
        std::fprintf(stderr, "xchgmodbus: cannot read %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    std::istringstream in(text);
    std::string line;
    // A bad line clears this but does not end the loop, so one run reports each bad line of the
    // file.
    bool ok = true;
    for (long number = 1; std::getline(in, line); ++number) {
        // Cuts at the first # wherever it stands, so a value cannot contain that character.
        if (size_t hash = line.find('#'); hash != line.npos) line.erase(hash);
        const size_t eq = line.find('=');
        // Handles a blank string too: the first erase then empties it, and in the second npos + 1
        // wraps to 0, which erases nothing more. The \r in the set lets files with CRLF line ends
        // through.
        auto trim = [](std::string s) {
            const char *space = " \t\r";
            s.erase(0, s.find_first_not_of(space));
            s.erase(s.find_last_not_of(space) + 1);
            return s;
        };
        if (trim(line).empty()) continue;
        // Without '=' the whole line becomes the name and the value stays empty; the test below
        // then rejects it.
        std::string name = trim(line.substr(0, eq)), value = eq == line.npos ? "" : trim(line.substr(eq + 1));
        bool known = false;
        for (const char *n : kConfigNames) known = known || name == n;
        if (eq == line.npos || !known || value.empty()) {
            std::fprintf(stderr, "xchgmodbus: %s:%ld: not NAME = VALUE with a NAME of the options\n", path.c_str(),
                         number);
            ok = false;
            continue;
        }
        // emplace leaves an existing entry alone, so of two lines with the same name in the file
        // the first one counts.
        opt.values.emplace(name, value);  // the command line's stays
    }
    return ok;
}

// An option that was not given leaves out as it is and counts as success. An option that is
// required therefore needs its own test for presence, as main does for protocol.
bool number_option(const Options &opt, const char *name, long long lo, long long hi, int &out) {
    auto it = opt.values.find(name);
    if (it == opt.values.end()) return true;
    long long v = 0;
    if (!tools::parse_number(it->second.c_str(), lo, hi, v)) {
        std::fprintf(stderr, "xchgmodbus: --%s '%s' is not a number from %lld to %lld\n", name, it->second.c_str(), lo,
                     hi);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// Splits at the last colon and changes s only once both the address and the port are valid. Host
// names are refused, since inet_pton takes numeric addresses only.
bool parse_listen(const std::string &text, Settings &s) {
    const size_t colon = text.rfind(':');
    long long port = 0;
    struct in_addr addr;
    if (colon == text.npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr) != 1 ||
        !tools::parse_number(text.c_str() + colon + 1, 1, 65535, port)) {
        std::fprintf(stderr, "xchgmodbus: --listen '%s' is not IPV4ADDRESS:PORT (port 1..65535)\n", text.c_str());
        return false;
    }
    char canonical[INET_ADDRSTRLEN];
    // Writes the address back from its binary form, so the settings hold text that inet_pton
    // accepts again in main.
    inet_ntop(AF_INET, &addr, canonical, sizeof canonical);
    s.listen_host = canonical;
    s.listen_port = static_cast<int>(port);
    return true;
}

// Loads the map for both serving and --check. When parse_map fails, its errors are printed here
// and blocks is left as it was.
bool load_map(const std::string &path, std::vector<Block> &blocks) {
    std::string text, why;
    if (!read_file(path, kMaxMapBytes, text, why)) {
        std::fprintf(stderr, "xchgmodbus: cannot read %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    std::vector<MapError> errors;
    if (parse_map(text, blocks, errors)) return true;
    // Limits the output for a badly broken map: of 53 errors, 50 are printed and then a line
    // saying 3 more.
    constexpr size_t kShown = 50;
    for (size_t i = 0; i < errors.size() && i < kShown; ++i) {
        if (errors[i].line > 0)
            std::fprintf(stderr, "%s:%ld: error: %s\n", path.c_str(), errors[i].line, errors[i].text.c_str());
        else
            std::fprintf(stderr, "%s: error: %s\n", path.c_str(), errors[i].text.c_str());
    }
    if (errors.size() > kShown) std::fprintf(stderr, "%s: %zu more errors\n", path.c_str(), errors.size() - kShown);
    return false;
}

// Prints the ranges with both ends included: a holding block at address 100 with count 10 and
// offset 20 shows as 100..109 and bytes 20..39, two bytes for each register.
void describe(const std::string &path, const std::vector<Block> &blocks) {
    std::printf("%s: %zu %s\n", path.c_str(), blocks.size(), blocks.size() == 1 ? "block" : "blocks");
    for (const Block &b : blocks) {
        // Coils and discrete inputs are placed by bit, the register kinds by byte. This is a
        // separate question from the next one, which memory the block lives in.
        const bool bits = b.kind == Kind::kCoil || b.kind == Kind::kDiscrete;
        const bool input_mem = b.kind == Kind::kHolding || b.kind == Kind::kCoil;
        std::printf("  line %d: %s %u..%u -> %s memory ", b.line, kind_name(b.kind), b.address,
                    b.address + b.count - 1, input_mem ? "input" : "output");
        if (bits)
            std::printf("bits %u..%u", b.first_bit(), b.first_bit() + b.count - 1);
        else
            std::printf("bytes %u..%u", b.offset, b.offset + 2 * b.count - 1);
        // A time-out of 0 means the block is not supervised, so there is no expiry behaviour to
        // show.
        if (b.timeout_ms != 0)
            std::printf(", timeout %d ms, expired: %s", b.timeout_ms,
                        b.expired == Expired::kException ? "exception 0x0B" : "fallback");
        if (b.holding_read) std::printf(", also function 3");
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    static const struct option longs[] = {
        {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'V'},
        {"config", required_argument, nullptr, 'c'}, {"protocol", required_argument, nullptr, 'p'},
        {"map", required_argument, nullptr, 'm'},    {"listen", required_argument, nullptr, 'l'},
        {"unit", required_argument, nullptr, 'u'},   {"max-clients", required_argument, nullptr, 'K'},
        {"frame-timeout", required_argument, nullptr, 'T'}, {"run-dir", required_argument, nullptr, 'r'},
        {"quiet", no_argument, nullptr, 'q'},        {"check", no_argument, nullptr, 'C'},
        {"status", no_argument, nullptr, 'S'},       {nullptr, 0, nullptr, 0}};
    Options opt;
    std::string config;
    bool quiet = false;
    int c;
    // Options whose letter is missing from the short string, such as K, T and r, exist in their
    // long form only; the letter is just the case label here.
    while ((c = getopt_long(argc, argv, "hp:m:l:u:", longs, nullptr)) != -1) {
        switch (c) {
        case 'h': std::fputs(kUsage, stdout); return 0;
        case 'V': std::printf("xchgmodbus %s\n", BUSXCHG_VERSION_STRING); return 0;
        case 'c': config = optarg; break;
        // Plain assignment, so the last of several repeated options on the command line wins,
        // unlike in the configuration file.
        case 'p': opt.values["protocol"] = optarg; break;
        case 'm': opt.values["map"] = optarg; break;
        case 'l': opt.values["listen"] = optarg; break;
        case 'u': opt.values["unit"] = optarg; break;
        case 'K': opt.values["max-clients"] = optarg; break;
        case 'T': opt.values["frame-timeout"] = optarg; break;
        case 'r': opt.values["run-dir"] = optarg; break;
        case 'q': quiet = true; break;
        case 'C': opt.check = true; break;
        case 'S': opt.status = true; break;
        default: std::fputs(kUsage, stderr); return 1;
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    if (opt.check && opt.status) return usage_error("--check and --status do not go together");

    // --check looks at the map alone; the others read the configuration.
    if (!opt.check && !read_config(config.empty() ? kDefaultConfig : config, !config.empty(), opt)) return 1;

    Settings s;
    s.quiet = quiet;
    // The option or the configuration file comes first, then the environment, then the built-in
    // default. An empty environment variable counts as unset.
    if (auto it = opt.values.find("run-dir"); it != opt.values.end())
        s.run_dir = it->second;
    else if (const char *env = std::getenv("RUNTIME_DIRECTORY"); env != nullptr && *env != '\0')
        s.run_dir = std::string(env).substr(0, std::string(env).find(':'));  // systemd lists several with ':'
    else
        s.run_dir = kDefaultRunDir;
    // Has to come after the run directory is settled, but before the map is asked for: printing
    // the status needs neither a map nor a protocol.
    if (opt.status) return print_status(s.run_dir);

    auto map = opt.values.find("map");
    if (map == opt.values.end()) return usage_error("no map file (--map FILE)");
    std::vector<Block> blocks;
    if (!load_map(map->second, blocks)) return 1;
    // Ends before the protocol is required, so a map can be checked without one.
    if (opt.check) {
        describe(map->second, blocks);
        return 0;
    }
    if (opt.values.find("protocol") == opt.values.end()) return usage_error("no protocol (--protocol N)");
    // The || chain stops at the first bad number, so one message is printed for a run. Options not
    // given keep the values Settings starts with.
    if (!number_option(opt, "protocol", 0, BUSXCHG_MAX_PROTOCOLS - 1, s.protocol) ||
        !number_option(opt, "unit", 0, 255, s.unit) || !number_option(opt, "max-clients", 1, 256, s.max_clients) ||
        !number_option(opt, "frame-timeout", 10, 3600000, s.frame_timeout_ms))
        return 1;
    if (auto it = opt.values.find("listen"); it != opt.values.end() && !parse_listen(it->second, s)) return 1;
    struct in_addr addr;
    inet_pton(AF_INET, s.listen_host.c_str(), &addr);
    if ((ntohl(addr.s_addr) >> 24) != 127)
        std::fprintf(stderr,
                     "xchgmodbus: listening on %s:%d, beyond loopback: Modbus has no authentication, every host "
                     "that reaches this address can write into the exchange\n",
                     s.listen_host.c_str(), s.listen_port);
    // Output to a pipe or file would otherwise be fully buffered, and lines would show up only
    // when the buffer fills or the server ends.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return serve(s, blocks);
}
