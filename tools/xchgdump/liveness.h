// Whether a process listens on each protocol's socket path, read from the
// system's table of Unix sockets (/proc/net/unix) without connecting, so no
// owner sees anything of it.  A protocol counts as listening when a stream
// socket in listening state is bound to its path and the socket file is
// there: one whose file was removed can be reached by nobody.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "busxchg.h"

namespace xchgdump {

struct Liveness {
    bool known = false;  // false: the socket table could not be read
    bool listening[BUSXCHG_MAX_PROTOCOLS] = {};
    bool socket_file[BUSXCHG_MAX_PROTOCOLS] = {};  // a socket file at the path
};

// Reads the socket table (table_path: /proc/net/unix, or a copy for tests).
Liveness read_liveness(const char *table_path = "/proc/net/unix");

// The socket path of a protocol.
std::string socket_path(int protocol);

// "listening on PATH", "nobody listens on PATH (socket file left)",
// "... (no socket file)", or "unknown: ..." when the table is unreadable.
std::string liveness_text(const Liveness &l, int protocol);

// For the watch: reports each change of a protocol's listening state as a
// line ("# (SEC.USEC) protocol N: <liveness_text>", a comment to the replay
// of a log), or as a JSON object.
class LivenessWatch {
public:
    explicit LivenessWatch(int protocol) : protocol_(protocol), last_(read_liveness()) {}
    void poll(int count, int64_t time_us, bool json, std::FILE *out, std::FILE *log);

private:
    int protocol_;  // -1: every protocol
    Liveness last_;
};

}  // namespace xchgdump
