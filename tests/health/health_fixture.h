// A system set up by the real loader (so the delivery counters exist), owner
// processes that register a range and listen, die or stop, and a look at the
// counter segment.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "shm/health_layout.h"

namespace bxtest {

// Runs xchgload on a table for n protocols; true when it exited with 0.
inline bool load_system(int n, const std::string &table) {
    std::string cfg = write_temp_file("health.cfg", table);
    RunResult r = run_program({xchgload_path(), "-c", cfg}, {"SYSSVC_FIELDBUS_NUM=" + std::to_string(n)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.status == 0;
}

// The counter segment, attached read-write in this process (null without).
inline busxchg::HealthSegment *health_segment() {
    int id = shmget(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, 0);
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<busxchg::HealthSegment *>(p);
}

// A network namespace of the test's own, so /proc/net/unix lists only the
// sockets of this test's processes, not those of tests running beside it.
inline std::string own_socket_table() {
    return unshare(CLONE_NEWNET) == 0 ? std::string() : std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
}

// An owner process: attaches as protocol p, registers bytes 0..3 (mode
// always), says it is ready and then listens (listen), or exits at once
// without listening (leaving no socket file) or after listening (leaving
// its socket file).
enum class Owner { listens, never_listened, died };

inline Child start_owner(int p, Owner how) {
    Pipe ready;
    Child c = spawn([&] {
        if (protoMemInit(p) != 0) return 1;
        if (register_mem_out(1, 0, 4, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0) return 1;
        register_mem_done();
        if (how != Owner::never_listened && intercom_svr_init(p, record_event) != 0) return 1;
        ready.signal();
        if (how != Owner::listens) return 0;
        for (;;) pause();
    });
    EXPECT_EQ(ready.wait(), 'r');
    if (how != Owner::listens) {
        EXPECT_EQ(wait_child(c), 0);
    }
    return c;
}

}  // namespace bxtest
