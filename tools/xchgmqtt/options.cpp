/*
 * Fills an Options from the settings file and the command line. parse_command_line first collects
 * the arguments, then lets read_config apply the file, and applies the collected arguments last,
 * so the command line wins. Both sources go through apply_setting, which holds the rule for each
 * setting, and a later value replaces an earlier one. check_complete is a separate step for what a
 * bridge needs to run; it comes after parsing and may take the gateway from the host name.
 */
#include "options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>


namespace xchgmqtt {

// The ranges stand here by hand and are tested in apply_setting, so a change to one needs the
// other: protocol 0..5 and qos 0 or 1, for example.
const char kUsage[] =
    "Usage: xchgmqtt --protocol N --points FILE --broker HOST[:PORT] [--id GATEWAY]\n"
    "                [--prefix TOPIC] [--qos 0|1] [--tls-ca FILE] [--credentials FILE]\n"
    "                [--channel persistent] [--runtime-dir DIR] [--config FILE]\n"
    "       xchgmqtt --status [--protocol N] [--runtime-dir DIR] [--config FILE]\n"
    "Serves protocol N of the exchange as a bridge to an MQTT broker: its out points\n"
    "are published as JSON under PREFIX/GATEWAY/out/NAME, its in points are written\n"
    "from PREFIX/GATEWAY/in/NAME/set.\n"
    "Options:\n"
    "  -h, --help            show this text\n"
    "      --version         show the version\n"
    "  -p, --protocol N      the protocol this bridge serves (0..5)\n"
    "      --points FILE     the points file (its points of protocol N)\n"
    "      --broker HOST[:PORT]  the broker (port 1883, 8883 with --tls-ca)\n"
    "      --id GATEWAY      this gateway's topic level (default: the host name)\n"
    "      --prefix TOPIC    the first topic levels (default busxchg)\n"
    "      --qos 0|1         quality of service of the messages (default 1)\n"
    "      --tls-ca FILE     connect with TLS, trusting the authorities in FILE\n"
    "      --credentials FILE  user name and password from FILE, which only its\n"
    "                        owner may read\n"
    "      --channel persistent  let writers keep one connection to this bridge\n"
    "      --runtime-dir DIR where the status file lies (default $RUNTIME_DIRECTORY,\n"
    "                        else /run/busxchg)\n"
    "      --config FILE     settings file (default /etc/busxchg/xchgmqtt.conf when\n"
    "                        it exists)\n"
    "      --status          print the counters of the running bridge and exit\n";

// Accepts one topic level, or several joined by '/' when slash is true. The MQTT wildcards + and #
// are outside the character set, so an accepted name cannot act as a topic filter.
bool topic_word(std::string_view s, bool slash) {
    if (s.empty() || s.size() > 128) return false;
    // Starting from '/' makes a leading slash look like a doubled one: "/a" and "a//b" fail in the
    // loop, "a/" at the final test, and "a/b" passes.
    char prev = '/';
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || (slash && c == '/');
        if (!ok || (c == '/' && prev == '/')) return false;
        prev = c;
    }
    return prev != '/';
}

namespace {

// Takes decimal digits without sign or blanks; leading zeros are fine, so "01" is 1. out is
// written on success alone, so a refused value leaves the option as it was.
bool parse_int(std::string_view text, long lo, long hi, int &out) {
    if (text.empty() || text.size() > 10) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// Splits HOST[:PORT] and stores both at the end, so a refusal leaves o unchanged. "[::1]:8883"
// gives host "::1" and port 8883; "[::1]" gives port 0.
bool parse_broker(Options &o, std::string_view text, std::string &why) {
    std::string_view host = text, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return why = "--broker: a '[' without ']'", false;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return why = "--broker: text after ']'", false;
            port = rest.substr(1);
            if (port.empty()) return why = "--broker: an empty port", false;
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // find and rfind disagree when there are several colons, as in a bare "::1", where a port
        // could not be told from the address.
        if (text.find(':') != colon) return why = "--broker: write an IPv6 address as [ADDRESS]:PORT", false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return why = "--broker: an empty port", false;
    }
    if (host.empty() || host.size() > 253) return why = "--broker: no host", false;
    for (char c : host)
        if (c <= ' ' || c == 0x7f) return why = "--broker: a blank or control character in the host", false;
    // 0 stands for no port given. It cannot be mistaken for a real one, as a written port must be
    // at least 1.
    int p = 0;
    if (!port.empty() && !parse_int(port, 1, 65535, p)) return why = "--broker: the port must be 1..65535", false;
    o.host.assign(host);
    o.port = p;
    return true;
}

bool path_value(std::string_view name, std::string_view value, std::string &out, std::string &why) {
    if (value.empty()) return why = "--" + std::string(name) + ": an empty file name", false;
    if (value.size() > 4096) return why = "--" + std::string(name) + ": the file name is too long", false;
    out.assign(value);
    return true;
}

}  // namespace

// name comes without dashes, from the file or from long_options. A refusal always sets why to some
// text, and apply_config_text relies on this, as it ignores the return value.
bool apply_setting(Options &o, std::string_view name, std::string_view value, std::string &why) {
    std::string opt = "--" + std::string(name);
    if (name == "protocol") {
        if (!parse_int(value, 0, 5, o.protocol)) return why = opt + ": the protocol must be 0..5", false;
    } else if (name == "points") {
        return path_value(name, value, o.points, why);
    } else if (name == "broker") {
        return parse_broker(o, value, why);
    } else if (name == "id") {
        if (!topic_word(value, false))
            return why = opt + ": a gateway id is letters, digits, _ - . (1..128, no '/')", false;
        o.gateway.assign(value);
    } else if (name == "prefix") {
        if (!topic_word(value, true))
            return why = opt + ": a prefix is letters, digits, _ - . and '/' between levels", false;
        o.prefix.assign(value);
    } else if (name == "qos") {
        if (!parse_int(value, 0, 1, o.qos)) return why = opt + ": the quality of service must be 0 or 1", false;
    } else if (name == "tls-ca") {
        return path_value(name, value, o.tls_ca, why);
    } else if (name == "credentials") {
        return path_value(name, value, o.credentials, why);
    } else if (name == "channel") {
        // Having a word for the other mode too lets the command line undo a persistent channel set
        // in the file.
        if (value == "persistent") o.persistent = true;
        else if (value == "per-message") o.persistent = false;
        else return why = opt + ": the channel is persistent or per-message", false;
    } else if (name == "runtime-dir") {
        return path_value(name, value, o.runtime_dir, why);
    } else {
        return why = "unknown setting " + std::string(name), false;
    }
    return true;
}

// Goes on after a bad line, so that one run reports each of them; good lines are applied even when
// the result is false. Blank lines and comments count in the numbering.
bool apply_config_text(Options &o, std::string_view text, std::string &why) {
    std::string errors;
    int number = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
            return s;
        };
        line = trim(line);
        // A '#' opens a comment at the start of a line only: in "qos = 1 # x" the value is "1 # x"
        // and is refused.
        if (line.empty() || line[0] == '#') continue;
        // The first '=' splits the line, so a value may contain more of them.
        size_t eq = line.find('=');
        std::string one;
        if (eq == std::string_view::npos) {
            one = "not name = value";
        } else {
            std::string_view name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
            if (name == "config" || name == "status") one = "setting " + std::string(name) + " belongs on the command line";
            else apply_setting(o, name, value, one);
        }
        if (!one.empty()) errors += "line " + std::to_string(number) + ": " + one + "\n";
    }
    if (errors.empty()) return true;
    // Drops the last line break; those between the reasons stay, and read_config splits at them.
    errors.pop_back();
    why = errors;
    return false;
}

namespace {

bool read_config(Options &o, std::string &why) {
    std::FILE *f = std::fopen(o.config.c_str(), "r");
    if (f == nullptr) {
        // A missing file is fine when it is the default one. A file named with --config must
        // exist, and other errors, such as a lack of permission, are refused in both cases.
        if (errno == ENOENT && !o.config_given) return true;
        return why = "cannot open " + o.config + ": " + std::strerror(errno), false;
    }
    std::string text;
    char buf[4096];
    size_t n = 0;
    bool too_long = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the append, so text does not grow past kMaxConfigBytes.
        if (text.size() + n > kMaxConfigBytes) {
            too_long = true;
            break;
        }
        text.append(buf, n);
    }
    bool failed = std::ferror(f);
    int err = errno;
    std::fclose(f);
    if (failed) return why = "cannot read " + o.config + ": " + std::strerror(err), false;
    if (too_long) return why = o.config + ": longer than " + std::to_string(kMaxConfigBytes) + " bytes", false;
    std::string errors;
    if (!apply_config_text(o, text, errors)) {
        why.clear();
        size_t start = 0;
        while (start < errors.size()) {
            size_t end = errors.find('\n', start);
            if (end == std::string::npos) end = errors.size();
            why += (why.empty() ? "" : "\n") + o.config + ": " + errors.substr(start, end - start);
            start = end + 1;
        }
        return false;
    }
    return true;
}

}  // namespace

bool parse_command_line(int argc, char **argv, Options &o, std::string &why) {
    // The codes start at 256, above the single characters, so none collides with 'h', 'p' or '?'.
    enum { kVersion = 256, kPoints, kBroker, kId, kPrefix, kQos, kTlsCa, kCredentials, kChannel, kRuntimeDir,
           kConfig, kStatus };
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {"protocol", required_argument, nullptr, 'p'},
        {"points", required_argument, nullptr, kPoints},
        {"broker", required_argument, nullptr, kBroker},
        {"id", required_argument, nullptr, kId},
        {"prefix", required_argument, nullptr, kPrefix},
        {"qos", required_argument, nullptr, kQos},
        {"tls-ca", required_argument, nullptr, kTlsCa},
        {"credentials", required_argument, nullptr, kCredentials},
        {"channel", required_argument, nullptr, kChannel},
        {"runtime-dir", required_argument, nullptr, kRuntimeDir},
        {"config", required_argument, nullptr, kConfig},
        {"status", no_argument, nullptr, kStatus},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<std::pair<std::string, std::string>> given;
    o.config = kDefaultConfig;
    // getopt_long keeps its place in this global; setting it back lets the function be called
    // again.
    optind = 1;
    int opt = 0, index = 0;
    while ((opt = getopt_long(argc, argv, "hp:", long_options, &index)) != -1) {
        switch (opt) {
        case 'h': o.help = true; break;
        case kVersion: o.version = true; break;
        case kStatus: o.status = true; break;
        case kConfig:
            o.config = optarg;
            o.config_given = true;
            break;
        // Has its own case because the short -p does not set index, which the default case uses to
        // find the name.
        case 'p': given.emplace_back("protocol", optarg); break;
        case '?': return why = "", false;
        default: given.emplace_back(long_options[index].name, optarg); break;
        }
    }
    if (optind < argc) return why = std::string("unexpected argument ") + argv[optind], false;
    // Comes before the file is read, so a broken settings file does not stand in the way of
    // --help.
    if (o.help || o.version) return true;
    if (!read_config(o, why)) return false;
    for (const auto &[name, value] : given)
        if (!apply_setting(o, name, value, why)) return false;
    return true;
}

bool check_complete(Options &o, std::string &why) {
    // A negative protocol means that none was set, as apply_setting stores 0..5.
    if (o.protocol < 0) return why = "no --protocol", false;
    if (o.points.empty()) return why = "no --points file", false;
    if (o.host.empty()) return why = "no --broker", false;
    if (o.gateway.empty()) {
        // Zeroed, and passed as one byte shorter than it is, so the name ends in a NUL even when
        // it is cut off.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || !topic_word(host, false))
            return why = std::string("the host name '") + host + "' is no gateway id: give --id", false;
        o.gateway = host;
    }
    return true;
}

}  // namespace xchgmqtt
