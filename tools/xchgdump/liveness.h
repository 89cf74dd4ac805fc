// Whether a process listens on each protocol's socket path, asked of the
// kernel's socket diagnostics (netlink sock_diag) without connecting, so no
// owner sees anything of it.  A protocol counts as listening when a stream
// socket in listening state is bound to the very socket file at its path:
// the kernel reports the inode and device of each bound socket's file, and
// they are compared with those of the path.  A listener on the same path in
// another mount namespace (its own /var/tmp) has another file and does not
// count; one whose file was removed or replaced can be reached by nobody.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "busxchg.h"

namespace xchgdump {

struct Liveness {
    bool known = false;  // false: neither the socket diagnostics nor the socket table could be read
    // The diagnostics could not be asked and the socket table was read
    // instead: listeners are matched by path alone.
    bool by_path = false;
    bool listening[BUSXCHG_MAX_PROTOCOLS] = {};
    bool socket_file[BUSXCHG_MAX_PROTOCOLS] = {};  // a socket file at the path
    // Besides the listener of the file, another one bound to the path on the
    // same file system whose file was replaced: it receives nothing.
    bool replaced[BUSXCHG_MAX_PROTOCOLS] = {};
    // The persistent channel: announced in the protocol memory, and a
    // listener on the file at its path.
    bool announced[BUSXCHG_MAX_PROTOCOLS] = {};
    bool persistent[BUSXCHG_MAX_PROTOCOLS] = {};
};

// Protocol memories a caller has mapped already, by protocol; null: none.
using MappedMemories = std::array<const ProtoMem *, BUSXCHG_MAX_PROTOCOLS>;

// Asks the kernel for the listening Unix sockets and looks at the socket
// files and the protocol memories: those of mapped where given, otherwise
// each mapped read-only for the look.
Liveness read_liveness(const MappedMemories &mapped = {});

// The socket path of a protocol.
std::string socket_path(int protocol);

// "listening on PATH", "nobody listens on PATH (socket file left)",
// "... (no socket file)", or "unknown: ..." when the diagnostics cannot be
// read; then "; owner replaced: the earlier listener receives nothing" when
// that is seen, and the persistent channel when it is announced or listens.
std::string liveness_text(const Liveness &l, int protocol);

// For the watch: reports each change of a protocol's listening state as a
// line ("# (SEC.USEC) protocol N: <liveness_text>", a comment to the replay
// of a log), or as a JSON object.
class LivenessWatch {
public:
    LivenessWatch(int protocol, const MappedMemories &mapped)
        : protocol_(protocol), last_(read_liveness(mapped)) {}
    void poll(int count, const MappedMemories &mapped, int64_t time_us, bool json, std::FILE *out,
              std::FILE *log);

private:
    int protocol_;  // -1: every protocol
    Liveness last_;
};

}  // namespace xchgdump
