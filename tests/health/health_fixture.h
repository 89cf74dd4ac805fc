// A system set up by the real loader (so the delivery counters exist), owner
// processes that register a range and listen, die or stop, and a look at the
// counter segment.
#pragma once

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

// Empty when the kernel's socket diagnostics answer here (a user-mode
// emulator does not pass them on, and xchgdump then matches listeners by
// path alone), else why not.
inline std::string socket_diagnostics() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::string("netlink sock_diag: ") + strerror(errno);
    struct {
        nlmsghdr head;
        unix_diag_req req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::string why;
    alignas(nlmsghdr) char buf[8192];
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) < 0) {
        why = std::string("netlink sock_diag: ") + strerror(errno);
    } else {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        const auto *h = reinterpret_cast<const nlmsghdr *>(buf);
        if (n < static_cast<ssize_t>(sizeof *h) || h->nlmsg_type == NLMSG_ERROR)
            why = "netlink sock_diag gives no answer here";
    }
    close(fd);
    return why;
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
