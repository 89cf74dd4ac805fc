// xchgweb: a live, read-only web view of the running system.  One process:
// its own loop looks at the segments through read-only mappings (as
// xchgdump does) and hands each new look to the HTTP server, which serves
// the page, the JSON documents and a live stream of changes.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "attach.h"
#include "busxchg.h"
#include "options.h"
#include "parse_number.h"
#include "points.h"
#include "server.h"
#include "ticker.h"
#include "view.h"

using namespace xchgweb;

namespace {

// The interval range and both defaults are typed by hand here, while main takes them from
// kMinIntervalMs, kMaxIntervalMs, kDefaultIntervalMs and kDefaultListen; a change to one of these
// has to be repeated in this text.
const char kUsage[] =
    "Usage: xchgweb [--listen ADDR:PORT] [--points FILE] [--auth FILE] [--interval MS]\n"
    "Serves a live, read-only web view of the running system: the exchange\n"
    "table, each protocol's ranges, liveness and output bytes, typed points,\n"
    "delivery counters, a change log and event rates; and its JSON under\n"
    "/api/state (as xchgdump --json), /api/health, /api/points.\n"
    "Options:\n"
    "  -h, --help            show this text\n"
    "  -l, --listen ADDR:PORT  the IPv4 address and port to listen on\n"
    "                        (default 127.0.0.1:8080); an address beyond loopback\n"
    "                        needs --auth\n"
    "  -P, --points FILE     show the typed values of the points in FILE\n"
    "  -a, --auth FILE       ask for a user and password (HTTP digest) checked\n"
    "                        against FILE, lines USER:xchgweb:HA1\n"
    "  -i, --interval MS     look at the memories every MS ms (10..10000, default 100)\n"
    "      --version         show the version\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 usage error or a bad points or\n"
    "password file, 2 the system or the page's files cannot be read or the\n"
    "address cannot be listened on.\n";

int usage_error(const std::string &why) {
    std::fprintf(stderr, "xchgweb: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 1;
}

// The directory of the page's files: installed beside the program's prefix,
// or copied beside the program in a build tree.
std::string www_dir() {
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so one byte of the buffer is held back for the one
    // stored at exe[n].
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // Without a readable /proc the program cannot find its own place, and the directory fixed at
    // build time is used.
    if (n <= 0) return XCHGWEB_WWW_DIR;
    exe[n] = '\0';
    std::string dir(exe);
    // The link holds an absolute path, so there is a slash to find: /usr/bin/xchgweb becomes
    // /usr/bin.
    dir.erase(dir.rfind('/'));
    for (const std::string &candidate : {dir + "/" + XCHGWEB_WWW_FROM_BIN, dir + "/www"}) {
        if (access((candidate + "/index.html").c_str(), R_OK) == 0) return candidate;
    }
    // Returned untested: if the files are not there either, main's error message names this
    // directory.
    return XCHGWEB_WWW_DIR;
}

// False only when the file cannot be opened, and body is then left as it was. An empty file gives
// an empty body and true, because the failure bit this sets on the string stream is not looked at.
bool read_file(const std::string &path, std::string &body) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    body = all.str();
    return true;
}

// Above every character code, so it cannot meet a short option's letter.
enum { kVersion = 256 };

}  // namespace

// The order of the steps follows the exit statuses: first what the user typed or named (options,
// address, password file, points; status 1), then the page's files, the exchange table and the
// listening address (status 2). The loop at the end is the only way to status 0 besides --help and
// --version.
int main(int argc, char **argv) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"listen", required_argument, nullptr, 'l'},
        {"points", required_argument, nullptr, 'P'},
        {"auth", required_argument, nullptr, 'a'},
        {"interval", required_argument, nullptr, 'i'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::string listen_text = kDefaultListen, points_path, auth_path;
    int interval_ms = kDefaultIntervalMs;
    long long value = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "hl:P:a:i:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        case 'l':
            listen_text = optarg;
            break;
        case 'P':
            points_path = optarg;
            // Further down an empty path stands for "no points", so an empty argument would be
            // ignored without a word.
            if (points_path.empty()) return usage_error("--points needs a file name");
            break;
        case 'a':
            auth_path = optarg;
            // An empty path means "no --auth" to the rest of main. Without this check, --auth with
            // an unset shell variable would start a loopback server that asks for no password.
            if (auth_path.empty()) return usage_error("--auth needs a file name");
            break;
        case 'i':
            // The bounds also make the narrowing to int below lossless.
            if (!tools::parse_number(optarg, kMinIntervalMs, kMaxIntervalMs, value))
                return usage_error(std::string("bad --interval '") + optarg + "': a number of ms from 10 to 10000");
            interval_ms = static_cast<int>(value);
            break;
        case kVersion:
            std::printf("xchgweb (libbusxchg) %s\n", BUSXCHG_VERSION_STRING);
            return 0;
        default:  // the option parser has said what was wrong
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument '") + argv[optind] + "'");

    Listen listen;
    // Shared by parse_listen, check_password_file and server.start; it is read only after one of
    // them has returned false.
    std::string why;
    if (!parse_listen(listen_text, listen, why)) return usage_error("bad --listen '" + listen_text + "': " + why);
    if (!listen.loopback && auth_path.empty()) {
        std::fprintf(stderr,
                     "xchgweb: %s is reachable beyond this machine: --auth FILE is needed (a digest password "
                     "file); not starting\n", listen_text.c_str());
        return 1;
    }
    // Runs on loopback as well once --auth is given. Only the path goes on to the server, not the
    // lines checked here.
    if (!auth_path.empty() && !check_password_file(auth_path, kRealm, why)) {
        std::fprintf(stderr, "xchgweb: %s\n", why.c_str());
        return 1;
    }

    points::File points;
    if (!points_path.empty()) {
        points = points::parse_file(points_path);
        if (!points.ok()) {
            // Prints all the errors before ending, so that one run shows everything to correct. An
            // error without a positive line number is printed against the file as a whole.
            for (const points::Error &e : points.errors) {
                if (e.line > 0)
                    std::fprintf(stderr, "xchgweb: %s:%d: %s\n", points_path.c_str(), e.line, e.reason.c_str());
                else
                    std::fprintf(stderr, "xchgweb: %s: %s\n", points_path.c_str(), e.reason.c_str());
            }
            return 1;
        }
    }

    ServerOptions server_opt;
    // Put together from the parsed parts, so the server gets exactly the address and port that
    // were checked.
    server_opt.listen = listen.address + ":" + std::to_string(listen.port);
    server_opt.auth_file = auth_path;
    const std::string www = www_dir();
    // Pairs the path a browser asks for with the file on disk and its content type. A new page
    // file needs a row here to be handed to the server.
    const struct {
        const char *path, *file, *type;
    } files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "style.css", "text/css; charset=utf-8"},
    };
    // The bodies are read once, before serving starts, and the server is given no file paths for
    // them, so an edited page file needs a restart to show.
    for (const auto &f : files) {
        StaticFile s{f.type, {}};
        if (!read_file(www + "/" + f.file, s.body)) {
            std::fprintf(stderr, "xchgweb: cannot read the page's file %s/%s: %s\n", www.c_str(), f.file,
                         std::strerror(errno));
            return 2;
        }
        server_opt.files.emplace(f.path, std::move(s));
    }

    // A user outside the exchange's group gets the tools' message here, not
    // a page without data.  A system not set up yet is waited for.
    const tools::Segment table = tools::attach_read_only(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE);
    // ENOENT says that no segment has this key yet, which time can mend; a refused access would
    // not go away by waiting. The mapping made here is only a test, as View is given the points
    // and the interval but not this segment.
    if (table.addr == nullptr && table.error != ENOENT) {
        std::fprintf(stderr, "xchgweb: cannot read the exchange table (key 0x%x): %s\n", BUSXCHG_TABLE_KEY,
                     tools::attach_error_text(table.error, BUSXCHG_TABLE_KEY).c_str());
        return 2;
    }
    if (table.addr == nullptr)
        std::fprintf(stderr, "xchgweb: no exchange table (key 0x%x) yet: waiting for xchgload\n", BUSXCHG_TABLE_KEY);

    // The stop signals are caught (and blocked) before the server's threads
    // start, so that only this loop sees them.
    tools::Ticker ticker(interval_ms);
    View view(points, interval_ms);
    // The first look comes before the server exists, and its result is ignored on purpose:
    // documents are published even when there is no table yet, so the first request finds
    // something to serve. poll takes milliseconds, so 1500000 us is passed as 1500.
    view.poll(tools::wall_us() / 1000);
    Server server;
    server.publish(view.documents());
    // Comes after the first publish, as requests may arrive as soon as this succeeds.
    if (!server.start(server_opt, why)) {
        std::fprintf(stderr, "xchgweb: cannot listen on %s: %s\n", server_opt.listen.c_str(), why.c_str());
        return 2;
    }
    std::fprintf(stderr, "xchgweb: serving http://%s/ (%s), looking every %d ms\n", server_opt.listen.c_str(),
                 auth_path.empty() ? "no password" : "digest password", interval_ms);
    std::fflush(stderr);
    // A false from next ends the program's work. Documents are built and published again only when
    // poll returns true, so a look that returns false costs no publishing.
    while (ticker.next())
        if (view.poll(tools::wall_us() / 1000)) server.publish(view.documents());
    server.stop();
    return 0;
}
