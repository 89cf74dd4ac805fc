// Owner liveness as xchgdump shows it: read from the socket table, without
// connecting, through an owner's start, a stop (still listening) and a kill
// (socket file left, nobody listening).
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "health_fixture.h"
#include "live_program.h"
#include "run_xchgdump.h"

using namespace bxtest;

namespace {

struct Seen {
    std::string text;  // the dump's owner line
    std::string json;  // the JSON dump
};

Seen look(int protocol) {
    Seen s;
    RunResult r = xchgdump({"-p", std::to_string(protocol), "--now", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("  owner: ");
    s.text = at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
    s.json = xchgdump({"-p", std::to_string(protocol), "--json", "--now", "0"}).out;
    return s;
}

TEST(Liveness, ThroughStartStopAndKillOfTheOwner) {
    const std::string why = own_socket_table();
    if (!why.empty()) GTEST_SKIP() << why;
    system_up(2);
    const std::string path = "/var/tmp/ipc_socket.1";

    Seen s = look(1);
    EXPECT_EQ(s.text, "  owner: nobody listens on " + path + " (no socket file)");
    EXPECT_NE(s.json.find(R"("group":"root"},"listening":false,"error":null)"), std::string::npos) << s.json;

    std::vector<std::string> args = {xchgdump_path(), "--watch=5", "-p", "1"};
    auto watch = std::make_unique<LiveProgram>("liveness-watch", args);
    ASSERT_EQ(watch->line().rfind("xchgdump: watching ", 0), 0u);

    Child owner = start_owner(1, Owner::listens);
    s = look(1);
    EXPECT_EQ(s.text, "  owner: listening on " + path);
    EXPECT_NE(s.json.find(R"("listening":true)"), std::string::npos) << s.json;
    // Between the owner's bind and its listen the socket file is there with
    // nobody listening yet, and a watch may see and report that moment
    // first: the line looked for is the one of the listening owner.
    std::string line = watch->lines_until(") protocol 1: listening on " + path).back();
    EXPECT_EQ(line.rfind("# (", 0), 0u) << line;
    EXPECT_NE(line.find(") protocol 1: listening on " + path), std::string::npos) << line;

    // Stopped, it still listens: connections would wait in its backlog.
    kill_child(owner, SIGSTOP);
    s = look(1);
    EXPECT_EQ(s.text, "  owner: listening on " + path);
    EXPECT_NE(s.json.find(R"("listening":true)"), std::string::npos) << s.json;

    // Killed, its socket file stays and nobody listens on it.
    kill_child(owner, SIGKILL);
    EXPECT_EQ(wait_child(owner), 128 + SIGKILL);
    s = look(1);
    EXPECT_EQ(s.text, "  owner: nobody listens on " + path + " (socket file left)");
    EXPECT_NE(s.json.find(R"("listening":false)"), std::string::npos) << s.json;
    line = watch->lines_until(") protocol 1: nobody listens on " + path + " (socket file left)").back();
    EXPECT_NE(line.find(") protocol 1: nobody listens on " + path + " (socket file left)"), std::string::npos)
        << line;
}

// No connection is made: an owner that counts its accepted connections
// sees none from the dump or the watch.
TEST(Liveness, LookingConnectsNothing) {
    const std::string why = own_socket_table();
    if (!why.empty()) GTEST_SKIP() << why;
    system_up(2);
    ASSERT_EQ(protoMemInit(1), 0);
    ASSERT_EQ(intercom_svr_init(1, record_event), 0);
    RunResult r = xchgdump({"-p", "1", "--now", "0"});
    EXPECT_NE(r.out.find("  owner: listening on /var/tmp/ipc_socket.1\n"), std::string::npos) << r.out;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(intercom_pool.listen_fd, &set);
    timeval none{0, 0};
    EXPECT_EQ(select(intercom_pool.listen_fd + 1, &set, nullptr, nullptr, &none), 0) << "a connection is pending";
}

}  // namespace

namespace {

// A process in a mount namespace of its own, with its own /var/tmp, that
// listens on path there: same network namespace, another socket file.
Child listen_elsewhere(const std::string &path) {
    Pipe ready;
    Child c = spawn([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var/tmp", "tmpfs", 0, nullptr) != 0)
            return 10;
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) return 11;
        ready.signal();
        for (;;) pause();
    });
    EXPECT_EQ(ready.wait(), 'r');
    return c;
}

}  // namespace

// The listener is found by its socket file: one in another mount namespace
// on the same path is somebody else's, whatever the owner here does.
TEST(Liveness, AListenerOnThePathInAnotherMountNamespaceIsNotTheOwner) {
    const std::string why = own_socket_table();
    if (!why.empty()) GTEST_SKIP() << why;
    if (const std::string diag = socket_diagnostics(); !diag.empty()) GTEST_SKIP() << diag;
    system_up(2);
    const std::string path = "/var/tmp/ipc_socket.1";
    Child elsewhere = listen_elsewhere(path);

    EXPECT_EQ(look(1).text, "  owner: nobody listens on " + path + " (no socket file)");
    Child owner = start_owner(1, Owner::listens);
    EXPECT_EQ(look(1).text, "  owner: listening on " + path);
    kill_child(owner, SIGKILL);
    EXPECT_EQ(wait_child(owner), 128 + SIGKILL);
    const Seen s = look(1);
    EXPECT_EQ(s.text, "  owner: nobody listens on " + path + " (socket file left)");
    EXPECT_NE(s.json.find(R"("listening":false)"), std::string::npos) << s.json;
    kill_child(elsewhere, SIGKILL);
    wait_child(elsewhere);
}

// A second server of one index takes the path over: the first one still
// listens on a file nobody can reach, and the dump says so.
TEST(Liveness, ASecondOwnerOfOneIndexIsReportedAsReplacingTheFirst) {
    const std::string why = own_socket_table();
    if (!why.empty()) GTEST_SKIP() << why;
    if (const std::string diag = socket_diagnostics(); !diag.empty()) GTEST_SKIP() << diag;
    system_up(2);
    const std::string path = "/var/tmp/ipc_socket.1";
    Child first = start_owner(1, Owner::listens);
    EXPECT_EQ(look(1).text, "  owner: listening on " + path);
    Child second = start_owner(1, Owner::listens);
    EXPECT_EQ(look(1).text,
              "  owner: listening on " + path + "; owner replaced: the earlier listener receives nothing");
    kill_child(first, SIGKILL);
    wait_child(first);
    EXPECT_EQ(look(1).text, "  owner: listening on " + path);
    kill_child(second, SIGKILL);
    wait_child(second);
}

// Which owners serve the persistent channel: its announcement in the
// memory and a listener on its path.
TEST(Liveness, AnOwnerOnThePersistentChannelIsShownWithItsPath) {
    const std::string why = own_socket_table();
    if (!why.empty()) GTEST_SKIP() << why;
    system_up(2);
    const std::string path = "/var/tmp/ipc_socket.1";
    ASSERT_EQ(protoMemInit(1), 0);
    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
    ASSERT_EQ(intercom_svr_init(1, record_event), 0);
    EXPECT_EQ(look(1).text, "  owner: listening on " + path + "; persistent channel on " + path + ".p");
    ASSERT_EQ(unlink((path + ".p").c_str()), 0);
    EXPECT_EQ(look(1).text,
              "  owner: listening on " + path + "; persistent channel announced, nobody listens on " + path + ".p");
}
