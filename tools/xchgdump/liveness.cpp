#include "liveness.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json.h"
#include "text.h"

namespace xchgdump {

using tools::fmt;

namespace {

constexpr unsigned long kAcceptConnections = 0x10000;  // __SO_ACCEPTCON: the socket listens
constexpr unsigned kStream = 1;                        // SOCK_STREAM
constexpr unsigned kUnconnected = 1;                   // SS_UNCONNECTED

}  // namespace

std::string socket_path(int protocol) { return fmt(BUSXCHG_SOCKET_PATH_FMT, protocol); }

Liveness read_liveness(const char *table_path) {
    Liveness l;
    std::ifstream table(table_path);
    if (!table) return l;
    std::string paths[BUSXCHG_MAX_PROTOCOLS];
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) paths[i] = socket_path(i);

    // Num RefCount Protocol Flags Type St Inode Path
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string num, refs, proto, path;
        unsigned long flags = 0, inode = 0;
        unsigned type = 0, st = 0;
        words >> num >> refs >> proto >> std::hex >> flags >> type >> st >> std::dec >> inode >> path;
        if (path.empty() || (flags & kAcceptConnections) == 0 || type != kStream || st != kUnconnected) continue;
        for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i)
            if (path == paths[i]) l.listening[i] = true;
    }
    l.known = true;
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        struct stat st;
        l.socket_file[i] = lstat(paths[i].c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        l.listening[i] = l.listening[i] && l.socket_file[i];
    }
    return l;
}

std::string liveness_text(const Liveness &l, int protocol) {
    const std::string path = socket_path(protocol);
    if (!l.known) return "unknown: the socket table /proc/net/unix cannot be read";
    if (l.listening[protocol]) return "listening on " + path;
    return "nobody listens on " + path + (l.socket_file[protocol] ? " (socket file left)" : " (no socket file)");
}

void LivenessWatch::poll(int count, int64_t time_us, bool json, std::FILE *out, std::FILE *log) {
    Liveness now = read_liveness();
    for (int i = 0; i < count && i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        if (protocol_ >= 0 && i != protocol_) continue;
        if (now.known == last_.known && now.listening[i] == last_.listening[i] &&
            now.socket_file[i] == last_.socket_file[i])
            continue;
        std::string text = fmt("# (%" PRId64 ".%06" PRId64 ") protocol %d: %s", time_us / 1000000,
                               time_us % 1000000, i, liveness_text(now, i).c_str());
        if (json) {
            JsonWriter j;
            j.begin_object().key("time_us").value(time_us).key("protocol").value(i).key("listening");
            now.known ? j.value(now.listening[i]) : j.null();
            j.key("socket_file").value(now.socket_file[i]).end_object();
            std::fprintf(out, "%s\n", j.text().c_str());
        } else {
            std::fprintf(out, "%s\n", text.c_str());
        }
        if (log != nullptr) std::fprintf(log, "%s\n", text.c_str());
        std::fflush(out);
        if (log != nullptr) std::fflush(log);
    }
    last_ = now;
}

}  // namespace xchgdump
