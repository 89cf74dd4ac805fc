// The exchange limited to one group: the loader's segments, the servers'
// socket files, members that attach, write, read and receive events, users
// outside the group refused everywhere with the message, the default left
// open, a socket path another user holds, and the shared-memory channel's
// ring, which only members may write.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/sysv_shm.h"
#include "wire/ring.h"

using namespace bxtest;

namespace {

// Users and groups made up for the tests: numbers without accounts.
constexpr gid_t kGroup = 47011;
// The group of an earlier load in the refused-segments test; none of the identities below belongs
// to it.
constexpr gid_t kOtherGroup = 47012;
constexpr uid_t kOwnerUid = 47021;   // a member: serves protocol 1
constexpr uid_t kWriterUid = 47022;  // a member: writes as protocol 0
constexpr uid_t kOutsiderUid = 47023;

// The ids a child takes on: uid, primary group and supplementary groups. The two members below
// have a primary group of their own and hold kGroup only as a supplementary one, so what they
// reach they reach through that membership.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
const Identity kOwner{kOwnerUid, kOwnerUid, {kGroup}};
const Identity kWriter{kWriterUid, kWriterUid, {kGroup}};
const Identity kOutsider{kOutsiderUid, kOutsiderUid, {}};

// Takes on the identity in a forked child; false when this process may not.
bool become(const Identity &id) {
    // The order matters: the user ids go last, because a process that is no longer root may not
    // change its groups. Real, effective and saved ids are all set, so nothing of the old identity
    // is left to return to.
    if (setgroups(id.groups.size(), id.groups.data()) != 0) return false;
    if (setresgid(id.gid, id.gid, id.gid) != 0 || setresuid(id.uid, id.uid, id.uid) != 0) return false;
    // The kernel by default takes the dumpable flag away when a process changes its user ids; it
    // is set again here.
    prctl(PR_SET_DUMPABLE, 1);  // as any process of that user
    return true;
}

// Tried in a forked child because the switch cannot be undone: the test process itself stays root
// for the steps that need it.
bool can_switch_users() {
    Child c = spawn([] { return become(kOutsider) ? 0 : 1; });
    return wait_child(c) == 0;
}

// A macro and not a function, since GTEST_SKIP returns from the function it stands in: it has to
// be the test body that returns.
#define NEED_OTHER_USERS()                                                                        \
    if (!can_switch_users())                                                                      \
    GTEST_SKIP() << "this test process cannot take on other users (it needs to run as root, not " \
                    "in a user namespace)"

// "name (gid n)" or "gid n", as the tools name a group.
std::string group_text(gid_t gid) {
    // Null for a number without an entry: 47011 then gives "gid 47011", while a group named
    // xchgtest with number 47013 gives "xchgtest (gid 47013)".
    const group *g = getgrgid(gid);
    const std::string number = "gid " + std::to_string(gid);
    return g != nullptr ? std::string(g->gr_name) + " (" + number + ")" : number;
}

// The number comes first here, the other way round from group_text: "uid 0 (root)", or just "uid
// 47023" for a number without an account.
std::string user_text(uid_t uid) {
    const passwd *p = getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return p != nullptr ? number + " (" + p->pw_name + ")" : number;
}

const std::string kCfg = "1 0 0 1 0 4\n";

// Takes the loader's options only; the program path is put in front of this function's own copy,
// so the caller's list stays as it was.
RunResult load(std::vector<std::string> args) {
    args.insert(args.begin(), xchgload_path());
    return run_program(args, {"SYSSVC_FIELDBUS_NUM=2"});
}

RunResult load_for_group(const std::string &group) {
    return load({"--group", group, "-c", write_temp_file("group.cfg", kCfg)});
}

// Size 0 and no flags make shmget look the key up without creating anything. A missing segment is
// recorded as a failure and gives back zeroes, so that a caller's comparison of mode or group does
// not run on leftover data.
shmid_ds stat_of(int key) {
    shmid_ds ds{};
    const int id = shmget(key, 0, 0);
    EXPECT_GE(id, 0) << std::hex << key;
    if (id >= 0) {
        EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    }
    return ds;
}

// The table, the first two protocol memories and the delivery counters. Tests walk this list to
// check what a load made, and to remove it so that the next case starts with no segments.
const int kKeys[] = {BUSXCHG_TABLE_KEY, BUSXCHG_MEM_KEY_BASE, BUSXCHG_MEM_KEY_BASE + 1, BUSXCHG_HEALTH_KEY};

// A copy of a built program, with the libraries beside it, where any user
// may run it.
std::string for_others(const char *program) {
    // The directory may be there from an earlier call, so the result of mkdir is not looked at; if
    // it could not be made, the open of the copies reports it.
    const std::string dir = "/var/tmp/others";
    mkdir(dir.c_str(), 0755);
    auto copy = [](const std::string &from, const std::string &to) {
        const std::string text = read_file(from);
        const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        EXPECT_GE(fd, 0) << to;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    copy(BUSXCHG_LIB_PATH, dir + "/" + BUSXCHG_LIB_SONAME);
    copy(SYSSVC_LIB_PATH, dir + "/" + SYSSVC_LIB_SONAME);
    // strrchr keeps the slash, so the path has two: /var/tmp/others//xchgload. The file system
    // does not mind, but the loader prints its path in messages, and an expected text must have
    // the same form. The program must be given with a directory, or strrchr finds nothing.
    const std::string path = dir + "/" + std::strrchr(program, '/');
    copy(program, path);
    return path;
}

// Runs a program as the identity; what it printed comes back through files
// this process opened.
RunResult run_as(const Identity &id, std::vector<std::string> argv) {
    // Copied before the fork, while this process still has the rights to read the build and write
    // the directory.
    argv[0] = for_others(argv[0].c_str());
    // Opened before the fork, so the child writes through descriptors it inherits and the identity
    // needs no permission on any file for its output.
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    Child c = spawn([&] {
        // A status of its own for a failed switch, so that it is not taken for a result of the
        // program.
        if (!become(id)) return 125;
        RunResult r = run_program(argv, {"LD_LIBRARY_PATH=/var/tmp/others", "SYSSVC_FIELDBUS_NUM=2"});
        std::fputs(r.out.c_str(), out);
        std::fputs(r.err.c_str(), err);
        return r.status;
    });
    RunResult r;
    r.status = wait_child(c);
    for (auto [file, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
        // Parent and child share one file offset, which the child's writing has moved to the end;
        // without going back, the reads would find nothing.
        std::rewind(file);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text->append(buf, n);
        std::fclose(file);
    }
    return r;
}

// What this process prints on standard error during fn.
const char kSocket1[] = "/var/tmp/ipc_socket.1";
const char kPersistent1[] = "/var/tmp/ipc_socket.1.p";

// errno of a connection attempt to path (0 when it connects).
int connect_error(const char *path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    const int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // Taken before close, which may set errno itself. Connecting to a socket file needs write
    // permission on it, so a user shut out by its mode gets EACCES here.
    const int error = rc == 0 ? 0 : errno;
    close(fd);
    return error;
}

}  // namespace

TEST(GroupAccess, WithoutTheOptionEverySegmentStaysOpenAndSocketFilesFollowTheUmask) {
    NEED_OTHER_USERS();
    ASSERT_EQ(load({"-c", write_temp_file("open.cfg", kCfg)}).status, 0);
    for (int key : kKeys) EXPECT_EQ(busxchg::perm_bits(stat_of(key).shm_perm), 0666u) << std::hex << key;
    // A socket file is created with mode 0777 less the umask, hence the 0755 expected below: in an
    // open exchange the server adds no mode of its own.
    umask(022);
    ASSERT_EQ(intercom_svr_init(1, nullptr), 0);
    struct stat st{};
    ASSERT_EQ(stat(kSocket1, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_gid, getegid());

    Child outsider = spawn([] { return become(kOutsider) && protoMemAttach(0) == 0 ? 0 : 1; });
    EXPECT_EQ(wait_child(outsider), 0) << "any user attaches to an open exchange";
}

// Loads twice with the same group: the first run creates the segments, the second finds them with
// the mode and group it wants and has to accept them. The tools are then asked how they show that
// access.
TEST(GroupAccess, LoaderGivesEverySegmentModeAndGroupAndTakesThemAgain) {
    NEED_OTHER_USERS();
    RunResult r = load_for_group(std::to_string(kGroup));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (int key : kKeys) {
        const shmid_ds ds = stat_of(key);
        EXPECT_EQ(busxchg::perm_bits(ds.shm_perm), 0660u) << std::hex << key;
        EXPECT_EQ(ds.shm_perm.gid, kGroup) << std::hex << key;
        // System V permission checks give the group bits to members of the owning group and of the
        // creating group alike. With root's group left as the creating one, its members would get
        // in as well, so both fields are compared.
        EXPECT_EQ(ds.shm_perm.cgid, kGroup) << "no other group has access as the creating one";
    }
    r = load_for_group(std::to_string(kGroup));
    EXPECT_EQ(r.status, 0) << r.err;

    RunResult dump = run_program({XCHGDUMP_PATH, "-t"});
    EXPECT_NE(dump.out.find("\n  segment: mode 0660, owner root (uid 0), group " + group_text(kGroup) + "\n"),
              std::string::npos)
        << dump.out;
    RunResult json = run_program({XCHGDUMP_PATH, "-p", "1", "--json"});
    EXPECT_NE(json.out.find("\"access\":{\"mode\":\"0660\",\"uid\":0,\"gid\":" + std::to_string(kGroup)),
              std::string::npos)
        << json.out;
}

// Loads once with the case's first options, then again for kGroup, which must stop without
// changing the segments it met.
TEST(GroupAccess, ExistingSegmentsOfAnotherModeOrGroupAreRefused) {
    NEED_OTHER_USERS();
    // In the first case both mode and group differ from what is wanted. In the second the mode is
    // already 0660, so the group alone must be enough for the refusal.
    const struct {
        const char *name;
        std::vector<std::string> first;  // loader options of the earlier run
        gid_t group;
        unsigned old_mode;
        gid_t old_group;
    } cases[] = {
        {"an open exchange", {}, kGroup, 0666, 0},
        {"another group's exchange", {"--group", std::to_string(kOtherGroup)}, kGroup, 0660, kOtherGroup},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // For a key without a segment shmget gives -1 and the removal fails harmlessly, so the
        // result is not looked at.
        for (int key : kKeys) shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
        std::vector<std::string> first = c.first;
        first.insert(first.end(), {"-c", write_temp_file("first.cfg", kCfg)});
        ASSERT_EQ(load(first).status, 0);
        protoOutputMemGet(1)[7] = 0x5a;  // must survive: nothing is cleared

        RunResult r = load_for_group(std::to_string(c.group));
        EXPECT_EQ(r.status, 2);
        char found[200];
        // The old group stands in the text twice, as the owning and as the creating group. For the
        // open exchange it reads mode 0666, group gid 0 and creating group gid 0, the group of the
        // root process that made it.
        std::snprintf(found, sizeof found,
                      ": shared memory key 0x999 exists with mode 0%o, group gid %u and creating group gid %u; "
                      "expected mode 0660 and group %s: refusing to use it\n",
                      c.old_mode, static_cast<unsigned>(c.old_group), static_cast<unsigned>(c.old_group),
                      group_text(c.group).c_str());
        EXPECT_EQ(r.err, xchgload_path() + found);
        EXPECT_EQ(protoOutputMemGet(1)[7], 0x5a);
        for (int key : kKeys) EXPECT_EQ(busxchg::perm_bits(stat_of(key).shm_perm), c.old_mode);
    }
}

TEST(GroupAccess, GroupIsNamedFromTheGroupFile) {
    NEED_OTHER_USERS();
    // A group entry in this test's own mount namespace only.
    const std::string file = write_temp_file("group", read_file("/etc/group") + "xchgtest:x:47013:\n");
    // Covers /etc/group with the real file plus one line, so existing names still resolve. The
    // loader and xchgdump started below inherit the mount namespace and look names up in the same
    // file.
    ASSERT_EQ(mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    RunResult r = load({"--group", "nosuchgroup", "-c", write_temp_file("g.cfg", kCfg)});
    // Status 1 is for a command line that cannot be carried out, found before the first segment is
    // made; segments that exist but do not fit give 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, xchgload_path() + ": --group nosuchgroup: no such group (a group name or number)\n");
    EXPECT_LT(shmget(BUSXCHG_TABLE_KEY, 0, 0), 0) << "nothing is created";

    r = load_for_group("xchgtest");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int key : kKeys) EXPECT_EQ(stat_of(key).shm_perm.gid, 47013u);
    RunResult dump = run_program({XCHGDUMP_PATH, "-t"});
    EXPECT_NE(dump.out.find("  segment: mode 0660, owner root (uid 0), group xchgtest (gid 47013)\n"),
              std::string::npos)
        << dump.out;
}

// The owner child registers its range, signals, and serves; the writer child then writes four
// bytes, and xchgsend later one more. Each step waits for the signal of the one before, and each
// child returns a different number for each step that can fail, so its exit status tells where it
// stopped.
TEST(GroupAccess, MembersAttachWriteReadAndReceiveEvents) {
    NEED_OTHER_USERS();
    ASSERT_EQ(load_for_group(std::to_string(kGroup)).status, 0);
    Pipe ready;
    Child owner = spawn([&] {
        if (!become(kOwner)) return 10;
        // Under this umask a socket file would come out as 0700; the 0660 checked below can only
        // be there because the server sets it itself.
        umask(077);  // the socket file's mode does not depend on it
        if (protoMemInit(1) != 0) return 11;
        if (intercom_svr_init(1, record_event) != 0) return 12;
        struct stat st{};
        if (stat(kSocket1, &st) != 0 || (st.st_mode & 0777) != 0660 || st.st_gid != kGroup) return 13;
        if (register_mem_out(7, 0, 4, BUSXCHG_NOTIFY_ALWAYS, nullptr, BUSXCHG_INIT_NONE, 0, 0) != 0) return 14;
        // Signalled only after the registration is done: a write that came earlier would find no
        // range to report.
        register_mem_done();
        ready.signal();
        if (!serve_until([] { return !received().events.empty(); })) return 15;
        const IntercomRangeEvent &e = received().events[0];
        if (e.range_count != 1) return 16;
        uint8_t bytes[4] = {};
        int32_t age = 0;
        if (outputMemRead(0, 4, bytes, &age) < 0) return 17;
        const uint8_t want[4] = {1, 2, 3, 4};
        if (std::memcmp(bytes, want, 4) != 0) return 18;
        // Holds xchgsend back until the four bytes have been compared. Its write changes byte 0
        // from 1 to 5, and would spoil the comparison if it came sooner.
        ready.signal();
        // The second write comes from xchgsend, run as the other member.
        if (!serve_until([] { return received().events.size() >= 2; })) return 19;
        // xchgsend was given offset 0 and the hex byte 05, so only the first byte is read again.
        if (outputMemRead(0, 1, bytes, &age) < 0 || bytes[0] != 5) return 20;
        return 0;
    });
    ASSERT_EQ(ready.wait(), 'r');
    Child writer = spawn([] {
        if (!become(kWriter)) return 20;
        if (protoMemAttach(0) != 0) return 21;
        const uint8_t data[4] = {1, 2, 3, 4};
        return inputMemWrite(0, 4, data) == 0 ? 0 : 22;
    });
    EXPECT_EQ(wait_child(writer), 0);
    EXPECT_EQ(ready.wait(), 'r') << "the owner has read the first write";
    // Run between the two writes, so the dump must still show 01 first. It runs as the writer, so
    // it also shows that a member can read the memory with the tool.
    RunResult dump = run_as(kWriter, {XCHGDUMP_PATH, "-p", "1", "--out", "0:4"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("    0000  01 02 03 04"), std::string::npos) << dump.out;
    RunResult send = run_as(kWriter, {XCHGSEND_PATH, "-p", "0", "0", "05"});
    EXPECT_EQ(send.status, 0) << send.err;
    EXPECT_EQ(wait_child(owner), 0);
}

TEST(GroupAccess, UsersOutsideTheGroupAreRefusedEverywhereWithTheMessage) {
    NEED_OTHER_USERS();
    ASSERT_EQ(load_for_group(std::to_string(kGroup)).status, 0);
    // A member's server on both paths, with a umask that would open them.
    umask(000);
    // The persistent channel makes the server listen on both paths, so that the mode of both files
    // can be checked and both can be tried by the outsider.
    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
    ASSERT_EQ(intercom_svr_init(1, nullptr), 0);
    for (const char *path : {kSocket1, kPersistent1}) {
        struct stat st{};
        ASSERT_EQ(stat(path, &st), 0) << path;
        // With a umask of 0 the files would be 0777 if the server left their mode alone.
        EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
        EXPECT_EQ(st.st_gid, kGroup) << path;
    }

    Child outsider = spawn([] {
        if (!become(kOutsider)) return 10;
        int init_errno = 0;
        const std::string printed = capture_stdout([&] {
            // errno is kept inside the captured function, since putting standard output back
            // afterwards may change it.
            if (protoMemInit(0) == -1) init_errno = errno;
        });
        if (init_errno != EACCES) return 11;
        if (printed != "shareMemGet(155) ERROR: Permission denied\nprotoMemInit() FAILED gProtoExchgTable!\n")
            return 12;
        // Nulled so that the attach starts without a table pointer, whatever the failed call above
        // or the parent process left in it.
        gProtoExchgTablePtr = nullptr;
        if (protoMemAttach(0) != -1 || errno != EACCES) return 13;
        int get_errno = 0;
        // Captured only to keep the output of the test quiet; the text is not compared.
        capture_stdout([&] {
            if (protoOutputMemGet(1) == nullptr) get_errno = errno;
        });
        if (get_errno != EACCES) return 14;
        if (connect_error(kSocket1) != EACCES) return 15;
        return connect_error(kPersistent1) == EACCES ? 0 : 16;
    });
    EXPECT_EQ(wait_child(outsider), 0);

    // Both tools end their message alike, and both return 2. The group is printed as group_text
    // gives it, "gid 47011" when the number has no name.
    const std::string hint = "Permission denied; only members of group " + group_text(kGroup) + " have access\n";
    RunResult dump = run_as(kOutsider, {XCHGDUMP_PATH});
    EXPECT_EQ(dump.status, 2);
    EXPECT_EQ(dump.out, "");
    EXPECT_EQ(dump.err, "xchgdump: cannot read the exchange table (key 0x999): " + hint);
    RunResult send = run_as(kOutsider, {XCHGSEND_PATH, "-p", "0", "0", "05"});
    EXPECT_EQ(send.status, 2);
    EXPECT_EQ(send.err, "xchgsend: cannot read the exchange table (key 0x999): " + hint);
}

// Every path a server listens on: the specified one, and the persistent
// one of a server that opted in (its specified path free).
struct SquatCase {
    const char *path;
    // Chooses the channel the server is started with, so that path is one of those it has to
    // listen on.
    bool persistent;
};

TEST(GroupAccess, SocketPathOfAnotherUserIsReportedNotTakenInEveryMode) {
    NEED_OTHER_USERS();
    // Two paths with two sets of loader options make four runs, each starting without segments and
    // without a file at the path.
    for (const SquatCase &c : {SquatCase{"/var/tmp/ipc_socket.2", false}, SquatCase{"/var/tmp/ipc_socket.2.p", true}})
    for (const std::vector<std::string> &options : {std::vector<std::string>{},
                                                     std::vector<std::string>{"--group", std::to_string(kGroup)}}) {
        const char *const path = c.path;
        SCOPED_TRACE(std::string(path) + (options.empty() ? ", open exchange" : ", exchange of one group"));
        for (int key : kKeys) shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
        unlink(path);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-c", write_temp_file("s.cfg", kCfg)});
        ASSERT_EQ(load(args).status, 0);
        // Another user's server has been there first.
        Child squatter = spawn([&] {
            if (!become(kOutsider)) return 10;
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
            // The child ends right after the bind, but the socket file stays, owned by the
            // outsider. The server therefore meets a file with nobody listening, and must go by
            // its owner, not by whether anyone answers.
            return bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : 11;
        });
        ASSERT_EQ(wait_child(squatter), 0);

        ASSERT_EQ(busxchg_set_channel(c.persistent ? BUSXCHG_CHANNEL_PERSISTENT : BUSXCHG_CHANNEL_PER_MESSAGE), 0);
        int rc = 0, error = 0;
        const std::string printed = capture_stderr([&] {
            rc = intercom_svr_init(2, nullptr);
            // Saved at once, before the capture restores standard error and perhaps changes errno.
            error = errno;
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, EPERM);
        EXPECT_EQ(printed, std::string("intercom_svr_init: ") + path + " is owned by " + user_text(kOutsiderUid) +
                               ", not by this process's uid 0: refusing to take it over\n");
        struct stat st{};
        // lstat looks at the path itself, so a link put in its place would not pass for the file
        // the other user made.
        ASSERT_EQ(lstat(path, &st), 0);
        EXPECT_EQ(st.st_uid, kOutsiderUid) << "the other user's file stays";
        unlink(path);
    }
}

// A loader that cannot make the group the segments' creating group would
// give its own group access as the creating one: refused, nothing made.
// One whose own group it is may load.
TEST(GroupAccess, LoaderRunsOnlyWhereTheGroupCanBeTheCreatingGroup) {
    NEED_OTHER_USERS();
    const std::string cfg = "/var/tmp/others/group.cfg";
    // Also creates the directory that the configuration file is opened in below, so it has to come
    // first.
    const std::string prog = for_others(xchgload_path().c_str());  // as run_as runs it
    const int fd = open(cfg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kCfg.data(), kCfg.size()), static_cast<ssize_t>(kCfg.size()));
    close(fd);
    // shmget records the caller's effective group as the creating group, and no later call can
    // change that. The first user holds kGroup only as a supplementary group and runs under 47021;
    // the second has kGroup as its primary group, so its segments get the right one from the
    // start.
    const struct {
        const char *name;
        Identity who;
        int status;
    } cases[] = {
        {"a member with another primary group", kOwner, 1},
        {"a user whose own group it is", Identity{47024, kGroup, {}}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int key : kKeys) shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
        RunResult r = run_as(c.who, {xchgload_path(), "--group", std::to_string(kGroup), "-c", cfg});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err, prog + ": --group " + group_text(kGroup) +
                                 ": the segments must be created under that group, which this user may not take "
                                 "on; run xchgload as root, or with that group as its own (sg " +
                                 std::to_string(kGroup) + " -c 'xchgload ...')\n");
            EXPECT_LT(shmget(BUSXCHG_TABLE_KEY, 0, 0), 0) << "nothing is created";
            // A refused load leaves no segments, so there is nothing for the checks below to look
            // at.
            continue;
        }
        EXPECT_EQ(r.err, "");
        for (int key : kKeys) {
            const shmid_ds ds = stat_of(key);
            EXPECT_EQ(busxchg::perm_bits(ds.shm_perm), 0660u) << std::hex << key;
            EXPECT_EQ(ds.shm_perm.cgid, kGroup) << std::hex << key;
        }
    }
}

// A load without --group keeps the access of an earlier one and says so;
// --no-group opens the exchange again.
TEST(GroupAccess, LoadWithoutTheOptionSaysWhatItKeepsAndNoGroupOpensAgain) {
    // The loads build on each other: the first limits the exchange, the plain one keeps that and
    // reports it, --no-group opens the same segments again, and a second plain one then has
    // nothing to report.
    NEED_OTHER_USERS();
    ASSERT_EQ(load_for_group(std::to_string(kGroup)).status, 0);
    const std::string cfg = write_temp_file("plain.cfg", kCfg);

    RunResult r = load({"-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, xchgload_path() + ": the segments keep mode 0660 and group " + group_text(kGroup) +
                         " of an earlier load; --no-group opens them\n");
    for (int key : kKeys) EXPECT_EQ(busxchg::perm_bits(stat_of(key).shm_perm), 0660u) << std::hex << key;

    r = load({"--no-group", "-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (int key : kKeys) EXPECT_EQ(busxchg::perm_bits(stat_of(key).shm_perm), 0666u) << std::hex << key;
    Child outsider = spawn([] { return become(kOutsider) && protoMemAttach(0) == 0 ? 0 : 1; });
    EXPECT_EQ(wait_child(outsider), 0) << "any user attaches again";

    // The same command as the one that printed a line above; only the mode found on the segments
    // has changed.
    r = load({"-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "an open exchange is not reported";

    // Contradictory options end with status 1, like an unknown group name.
    r = load({"--group", std::to_string(kGroup), "--no-group", "-c", cfg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, xchgload_path() + ": --group and --no-group exclude each other\n");
}

// A segment another user made under a key of the exchange is never taken
// over: a protocol memory stops the load, the delivery counters are left
// out with one line.  Either way the other user's segment stays as it was.
TEST(GroupAccess, SegmentsOfAnotherUserAreNeverTakenOver) {
    NEED_OTHER_USERS();
    // Each case gives the squatter the size the loader expects, so that the creator is the only
    // thing wrong with the segment. The memory is needed and ends the load with 2; the counters
    // can be done without, so the load goes on and returns 0.
    const struct {
        const char *name;
        int key;
        size_t size;
        int status;
        const char *before, *after;  // around the description of the segment
    } cases[] = {
        {"a protocol memory", BUSXCHG_MEM_KEY_BASE + 1, BUSXCHG_MEM_SIZE, 2, ": ", ": refusing to use it\n"},
        {"the delivery counters", BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, 0, ": no delivery counters: ",
         ": going on without them\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int key : kKeys) shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
        Child squatter = spawn([&] {
            if (!become(kOutsider)) return 10;
            // IPC_EXCL makes this fail if the key is still in use, so the segment is certain to be
            // the outsider's own.
            return shmget(c.key, c.size, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 11;
        });
        ASSERT_EQ(wait_child(squatter), 0);
        RunResult r = load_for_group(std::to_string(kGroup));
        EXPECT_EQ(r.status, c.status) << r.err;
        char what[300];
        // The same size is printed as found and as expected, and the outsider appears both as
        // creator and as owner.
        std::snprintf(what, sizeof what,
                      "shared memory key 0x%x exists with %zu bytes, created by uid %u and owned by uid %u; "
                      "expected %zu bytes created by uid 0 or root",
                      static_cast<unsigned>(c.key), c.size, static_cast<unsigned>(kOutsiderUid),
                      static_cast<unsigned>(kOutsiderUid), c.size);
        EXPECT_EQ(r.err, xchgload_path() + c.before + what + c.after);
        const shmid_ds ds = stat_of(c.key);
        EXPECT_EQ(busxchg::perm_bits(ds.shm_perm), 0666u);
        EXPECT_EQ(ds.shm_perm.uid, kOutsiderUid);
        // The outsider's primary group has the same number as its uid, so this shows that the
        // loader did not put kGroup on the segment.
        EXPECT_EQ(ds.shm_perm.gid, kOutsiderUid);
    }
}

// The shared-memory channel's ring lies in the receiver's protocol memory and
// its eventfd comes over the persistent path: a member's events reach a
// member's receiver through the ring, and a user outside the group can
// neither map that memory nor fetch the eventfd.
TEST(GroupAccess, OnlyMembersMayWriteTheSharedMemoryRing) {
    NEED_OTHER_USERS();
    ASSERT_EQ(load_for_group(std::to_string(kGroup)).status, 0);
    // The writer asks for the eventfd without waiting: one event starts the connection, a later
    // one reads the confirmation, and until then events go another way. The limit ends the test if
    // the ring never comes into use.
    constexpr int kMaxWrites = 20;  // the eventfd comes after a few events
    Pipe ready, ack, done;
    Child owner = spawn([&] {
        if (!become(kOwner)) return 10;
        if (protoMemInit(1) != 0) return 11;
        if (busxchg_set_channel(BUSXCHG_CHANNEL_SHARED_MEMORY) != 0) return 12;
        if (intercom_svr_init(1, record_event) != 0) return 13;
        if (register_mem_out(7, 0, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, BUSXCHG_INIT_NONE, 0, 0) != 0) return 14;
        register_mem_done();
        // The call gives the address of output_mem inside the protocol memory; taking off that
        // member's offset leads back to the start, from which the ring is found.
        auto *mem = reinterpret_cast<ProtoMem *>(protoOutputMemGet(1) - offsetof(ProtoMem, output_mem));
        const busxchg::wire::Ring *r = busxchg::wire::ring_of(mem);
        ready.signal();
        // Writer and owner go in step: write n carries the value n, and the writer waits for the
        // answer before the next one, so the byte read must equal n and cannot have been
        // overwritten yet.
        for (size_t n = 1; n <= kMaxWrites; ++n) {
            if (!serve_until([&] { return received().events.size() >= n; })) return 15;
            uint8_t byte = 0;
            int32_t age = 0;
            if (outputMemRead(0, 1, &byte, &age) < 0 || byte != n) return 16;
            // The receiver moves tail on as it takes records, so a value above 0 shows that an
            // event has come through the ring.
            const bool by_ring = busxchg::wire::load(&r->tail) > 0;
            ack.signal(by_ring ? 'd' : 'r');
            // The owner must not end yet: once its server is gone, the outsider's connection could
            // fail for another reason than the permission being tested.
            if (by_ring) return done.wait() == 'r' ? 0 : 18;  // its paths stay while the outsider tries
        }
        return 17;  // no event came through the ring
    });
    ASSERT_EQ(ready.wait(), 'r');
    Child writer = spawn([&] {
        if (!become(kWriter)) return 20;
        if (protoMemAttach(0) != 0) return 21;
        for (uint8_t v = 1; v <= kMaxWrites; ++v) {
            if (inputMemWrite(0, 1, &v) != 0) return 22;
            const char c = ack.wait();
            // 'd' says the ring was used and ends the writing; 'r' says the event came another way
            // and asks for the next value.
            if (c == 'd') return 0;
            if (c != 'r') return 23;
        }
        return 24;
    });
    EXPECT_EQ(wait_child(writer), 0) << "a member's events go through the ring";

    Child outsider = spawn([] {
        if (!become(kOutsider)) return 10;
        const int id = shmget(BUSXCHG_MEM_KEY_BASE + 1, 0, 0);
        if (id >= 0) {
            // shmget without permission flags may hand out an id even to a user with no access,
            // the check then being made by shmat. Reading and writing are tried apart, because a
            // segment open for reading alone would refuse only the first.
            for (int flags : {0, SHM_RDONLY})
                if (shmat(id, nullptr, flags) != reinterpret_cast<void *>(-1) || errno != EACCES) return 11;
        } else if (errno != EACCES) {
            return 12;
        }
        char path[64];
        std::snprintf(path, sizeof path, BUSXCHG_PERSISTENT_PATH_FMT, 1);
        return connect_error(path) == EACCES ? 0 : 13;
    });
    EXPECT_EQ(wait_child(outsider), 0);
    // Releases the owner only after the outsider has finished; signal sends 'r' by default, which
    // is what the owner waits for.
    done.signal();
    EXPECT_EQ(wait_child(owner), 0);
}
