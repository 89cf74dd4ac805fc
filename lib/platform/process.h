// The calling process: its id, for the messages that name it, and its
// identity as another process can check it later: its id and the time it
// started (clock ticks since boot, /proc/PID/stat), so that a process id the
// system handed out again is not taken for the same process.
#pragma once

#include <cstdint>

namespace busxchg::platform {

int process_id();

struct ProcessIdentity {
    uint32_t pid = 0;
    uint64_t start = 0;
};

// This process's identity; false when the system does not tell.
bool own_identity(ProcessIdentity *out);

// Whether the process runs (a zombie does not) and is the one identified.
bool still_running(const ProcessIdentity &who);

}  // namespace busxchg::platform
