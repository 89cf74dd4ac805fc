// xchgmqtt: an MQTT bridge, a protocol process of the exchange.  Its out
// points (bytes other protocols write into its output memory) are
// published to a broker, its in points are written from the broker.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "bridge.h"
#include "busxchg_version.h"
#include "credentials.h"
#include "options.h"
#include "points.h"
#include "publish_rule.h"
#include "status_file.h"

using namespace xchgmqtt;

namespace {

// Returns the option if given, else the environment value up to its first ':', else the default.
// "/run/a:/run/b" gives "/run/a"; a value that does not start with '/' is passed over.
std::string runtime_dir(const Options &o) {
    if (!o.runtime_dir.empty()) return o.runtime_dir;
    const char *env = std::getenv("RUNTIME_DIRECTORY");  // the unit's RuntimeDirectory=, first of a list
    if (env != nullptr && env[0] == '/') {
        std::string dir = env;
        return dir.substr(0, dir.find(':'));
    }
    return kDefaultRuntimeDir;
}

// why should be empty on entry, since parse errors are appended to what is there. Each error takes
// a line of its own, as PATH:LINE: REASON, without the number when line is not above 0.
bool read_points(const std::string &path, points::File &file, std::string &why) {
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return why = "cannot open " + path + ": " + std::strerror(errno), false;
    std::string text;
    char buf[8192];
    // The size is tested before the append, so text may pass points::kMaxFileBytes by up to one
    // buffer before the loop stops.
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= points::kMaxFileBytes) text.append(buf, n);
    bool failed = std::ferror(f);
    // Kept now because fclose may change errno.
    int err = errno;
    std::fclose(f);
    if (failed) return why = "cannot read " + path + ": " + std::strerror(err), false;
    file = points::parse_text(text);
    for (const points::Error &e : file.errors) {
        if (!why.empty()) why += '\n';
        why += path;
        if (e.line > 0) why += ':' + std::to_string(e.line);
        why += ": ";
        why += e.reason;
    }
    return file.ok();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    std::string why;
    if (!parse_command_line(argc, argv, o, why)) {
        // why is empty when getopt_long has already printed its own message.
        if (!why.empty()) std::fprintf(stderr, "xchgmqtt: %s\n", why.c_str());
        std::fprintf(stderr, "Try 'xchgmqtt --help'.\n");
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (o.version) {
        std::printf("xchgmqtt %s\n", BUSXCHG_VERSION_STRING);
        return kExitOk;
    }
    // Resolved before the --status branch, which needs it. check_complete comes after that branch,
    // so the counters can be asked for without naming a points file or a broker.
    o.runtime_dir = runtime_dir(o);
    if (o.status) {
        std::string out;
        int rc = show_status(o.runtime_dir, o.protocol, out);
        std::fputs(out.c_str(), rc == 0 ? stdout : stderr);
        return rc;
    }
    if (!check_complete(o, why)) {
        std::fprintf(stderr, "xchgmqtt: %s\nTry 'xchgmqtt --help'.\n", why.c_str());
        return kExitUsage;
    }
    points::File file;
    if (!read_points(o.points, file, why)) {
        std::fprintf(stderr, "xchgmqtt: %s\n", why.c_str());
        return kExitUsage;
    }
    Credentials credentials;
    if (!o.credentials.empty() && !read_credentials(o.credentials, credentials, why)) {
        std::fprintf(stderr, "xchgmqtt: %s\n", why.c_str());
        return kExitUsage;
    }
    install_stop_signals();
    // The bridge gets a pointer, so credentials is declared first and is destroyed, and wiped,
    // after the bridge. file is moved from and not used again.
    Bridge bridge(o, std::move(file), o.credentials.empty() ? nullptr : &credentials);
    int status = 0;
    // A failed setup chooses the exit code through status.
    if (!bridge.setup(why, status)) {
        std::fprintf(stderr, "xchgmqtt: %s\n", why.c_str());
        return status;
    }
    return bridge.run();
}
