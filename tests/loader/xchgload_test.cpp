// The loader, run as a separate program: output, exit status and the table.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

std::string usage(const std::string &prog) {
    return "Usage: " + prog + " [options]\n"
           "Options:\n"
           "  -h,--help            Display this usage information.\r\n"
           "  -d,--debug           When this option is specified, '" + prog + " displays verbose\r\n"
           "                       debug message to the screen,and does put put itself\r\n"
           "                       in the background.\r\n"
           "  -v,--verbose         Display verbose messages.\r\n"
           "  -c,--cfg fname   \tFilename of protocol configuration file\n"
           "     --group name      Limit the segments to one group (name or number).\n"
           "     --no-group        Open segments an earlier --group limited to every user.\n";
}

RunResult load(std::vector<std::string> args) {
    args.insert(args.begin(), xchgload_path());
    return run_program(args, {"SYSSVC_FIELDBUS_NUM=2"});
}

const ProtoExchgTable *table() {
    int id = shmget(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, 0666);
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<const ProtoExchgTable *>(p);
}

std::string entry_line(int j, const char *words) {
    return "sys_getProtoDataExchg(184):[" + std::to_string(j) + "] " + words + "\n";
}

std::string closing_line(int n) {
    return "sys_getProtoDataExchg(188):Protocol exchange table, max_entry=" + std::to_string(n) + "\n";
}

const std::string kHeader = "=== Show Protocol exchange table ===\n";

}  // namespace

TEST(Loader, RefusedCommandLinesPrintUsageAndExitOne) {
    const std::string prog = xchgload_path();
    const std::string cfg = write_temp_file("ok.cfg", "1 0 0 1 16 8\n");
    struct Case {
        std::vector<std::string> args;
        std::string diagnostic;  // the option parser's own line, before the usage
    } cases[] = {
        {{}, ""},
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-c", cfg, "-h"}, ""},
        {{"-c", ""}, ""},
        {{cfg}, ""},
        {{"-c", std::string(128, 'x')}, ""},
        {{"-x", "-c", cfg}, prog + ": invalid option -- 'x'\n"},
        {{"-c"}, prog + ": option requires an argument -- 'c'\n"},
        {{"--cfg"}, prog + ": option '--cfg' requires an argument\n"},
        {{"--bogus", "-c", cfg}, prog + ": unrecognized option '--bogus'\n"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += "[" + a.substr(0, 20) + "] ";
        RunResult r = load(c.args);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.diagnostic + usage(prog)) << shown;
    }
}

TEST(Loader, VersionIsPrintedOnStandardOutputAndLoadsNothing) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--version"}, {"--version", "-c", "/no/such/file"}}) {
        RunResult r = load(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("xchgload (libbusxchg) ") + BUSXCHG_VERSION_STRING + "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(table(), nullptr);
}

TEST(Loader, LoadsEntriesAndPrintsTableWithDebug) {
    const std::string cfg = write_temp_file("t.cfg",
                                            "# tag src soff dst doff len\n"
                                            "0x1a 0 0 1 16 8\n"
                                            "\n"
                                            "  # not a comment, yields nothing\n"
                                            "ff 1 4 0 0 2 trailing words\n");
    RunResult r = load({"--debug", "-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kHeader + entry_line(0, "1a,0,0,1,16,8") + entry_line(1, "ff,1,4,0,0,2") + closing_line(2));
    const ProtoExchgTable *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->max_entry, 2);
    EXPECT_EQ(t->fieldbus_num, 2);
    EXPECT_EQ(t->entries[1].tag, 0xff);
    EXPECT_EQ(t->entries[1].length, 2);
}

TEST(Loader, OptionSpellingsOfTheParserAreAccepted) {
    const std::string first = write_temp_file("a.cfg", "1 0 0 1 0 1\n");
    const std::string second = write_temp_file("b.cfg", "2 0 0 1 0 1\n3 0 0 1 0 1\n");
    struct Case {
        std::vector<std::string> args;
        bool debug;
        int entries;
    } cases[] = {
        {{"--cfg=" + first, "--deb"}, true, 1},
        {{"--cf", first, "-d"}, true, 1},
        {{"-c", first, "-c", second, "-d"}, true, 2},  // the later name wins
        {{"-c" + second, "ignored-word"}, false, 2},
        {{"-v", "-c", second}, false, 2},              // verbose alone prints nothing
        {{"--verb", "-c", second}, false, 2},
    };
    for (const Case &c : cases) {
        RunResult r = load(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.out.empty(), !c.debug) << c.args[0] << "\n" << r.out;
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->max_entry, c.entries) << c.args[0];
    }
}

TEST(Loader, CommentsOnlyGiveNoEntries) {
    const std::string cfg = write_temp_file("c.cfg", "# one\n\n#two\n   \n");
    RunResult r = load({"-d", "-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + closing_line(0));
    EXPECT_EQ(table()->max_entry, 0);
}

// A configuration file that cannot be read is reported, and no entry of an
// earlier load (nor the zeros of a new table) stays in force.  A directory,
// and a FIFO nobody writes to, are refused instead of holding the loader.
// A file that cannot be opened, or not read whole, loads nothing: no entry
// of the earlier load, nor of what was read before the failure, stays in
// force.  /proc/self/mem fails its first read with EIO in every process;
// /dev/zero never ends.
TEST(Loader, UnreadableFileIsReportedWithStatusThreeAndNoEntries) {
    ASSERT_EQ(mkdir("/var/tmp/cfg.dir", 0755), 0);
    struct Case {
        const char *name;
        std::string message;
    };
    const Case cases[] = {
        {"/var/tmp/does-not-exist.cfg", "cannot open /var/tmp/does-not-exist.cfg: No such file or directory\n"},
        {"/var/tmp/cfg.dir", "cannot open /var/tmp/cfg.dir: Is a directory\n"},
        {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error\n"},
        {"/dev/zero", "cannot read /dev/zero: more than 1048576 bytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load({"-c", write_temp_file("x.cfg", "7 0 0 1 0 3\n")});
        protoOutputMemGet(1)[100] = 0x55;
        RunResult r = load({"-d", "-c", c.name});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, xchgload_path() + ": " + c.message);
        ASSERT_NE(table(), nullptr) << "the segments are created first";
        EXPECT_EQ(table()->max_entry, 0);
        EXPECT_EQ(protoOutputMemGet(1)[100], 0) << "the protocol memories are cleared first";
    }
}

// Standard input that never ends stops the loader at the bound it names.
TEST(Loader, EndlessStandardInputStopsAtTheBound) {
    load({"-c", write_temp_file("x.cfg", "7 0 0 1 0 3\n")});
    Child loader = spawn([&] {
        int zero = open("/dev/zero", O_RDONLY);
        if (zero < 0 || dup2(zero, 0) != 0) return 2;
        RunResult r = load({"-c", "/dev/stdin"});
        return r.status == 3 && r.err == xchgload_path() + ": cannot read /dev/stdin: more than 1048576 bytes\n"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(wait_child(loader), 0);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->max_entry, 0);
}

// Whatever opens is read as it comes: a pipe as standard input, a pipe by
// its /dev/fd name (what a shell's process substitution hands over), a FIFO
// (opened before its writer comes) and /dev/null all load like a file.
TEST(Loader, PipesFifosAndDevicesLoadLikeARegularFile) {
    ASSERT_EQ(mkfifo("/var/tmp/cfg.fifo", 0644), 0);
    const std::string text = "7 0 0 1 0 3\n# comment\n8 0 3 1 3 1\n";
    struct Case {
        const char *what;
        std::string name;  // the -c argument
        int fd;            // where the child gets the read end of a pipe, or -1
        int entries;
    };
    const Case cases[] = {
        {"pipe on standard input", "/dev/stdin", 0, 2},
        {"pipe by its descriptor name", "/dev/fd/63", 63, 2},
        {"FIFO", "/var/tmp/cfg.fifo", -1, 2},
        {"/dev/null", "/dev/null", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load({"-c", write_temp_file("x.cfg", "1 0 0 1 0 1\n2 0 1 1 1 1\n3 0 2 1 2 1\n")});
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        Child loader = spawn([&] {
            if (c.fd >= 0) {
                if (dup2(p[0], c.fd) != c.fd) return 2;
            } else {
                // No pipe for it: standard input holds a table that must not be read.
                if (dup2(p[0], 0) != 0) return 2;
            }
            close(p[0]);
            close(p[1]);
            RunResult r = load({"-c", c.name});
            return r.status == 0 && r.err.empty() ? 0 : 1;
        });
        close(p[0]);
        if (c.name == "/var/tmp/cfg.fifo") {
            int fifo = open("/var/tmp/cfg.fifo", O_WRONLY);  // waits for the loader to open it
            ASSERT_GE(fifo, 0);
            ASSERT_EQ(write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fifo);
        }
        // The pipe carries the table, or (for the others) a bad one.
        const std::string piped = c.fd >= 0 ? text : std::string("bad\n");
        ASSERT_EQ(write(p[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
        close(p[1]);
        EXPECT_EQ(wait_child(loader), 0);
        ASSERT_NE(table(), nullptr);
        EXPECT_EQ(table()->max_entry, c.entries);
        if (c.entries == 2) {
            EXPECT_EQ(table()->entries[0].tag, 7);
            EXPECT_EQ(table()->entries[1].tag, 8);
        }
    }
}

TEST(Loader, ShortLineIsOverwrittenByNextCompleteLine) {
    const std::string cfg = write_temp_file("s.cfg",
                                            "1 0 0 1 0 4\n"
                                            "2 1 1 1 1\n"     // five numbers: not counted
                                            "3 0 8 1 8 4\n"
                                            "9 9\n");        // left in entry 2, not counted
    RunResult r = load({"-d", "-c", cfg});
    EXPECT_EQ(r.out, kHeader + entry_line(0, "1,0,0,1,0,4") + entry_line(1, "3,0,8,1,8,4") + closing_line(2));
    const ProtoExchgTable *t = table();
    EXPECT_EQ(t->entries[2].tag, 9);
    EXPECT_EQ(t->entries[2].src_protocol, 9);
}

TEST(Loader, LongLineIsReadInPieces) {
    // 255 characters make the first piece; the rest is parsed as a line of its own.
    std::string line = "1 0 0 1 0 2" + std::string(255 - 11, ' ') + "2 0 4 1 4 2\n";
    RunResult r = load({"-d", "-c", write_temp_file("l.cfg", line)});
    EXPECT_EQ(r.out, kHeader + entry_line(0, "1,0,0,1,0,2") + entry_line(1, "2,0,4,1,4,2") + closing_line(2));
}

TEST(Loader, KeepsTheFirst1024Entries) {
    std::string exact, over;
    for (int i = 0; i < 1024; ++i) exact += std::to_string(i) + " 0 " + std::to_string(i) + " 1 0 1\n";
    over = exact + "# comment\n5 5\nabc 0 0 1 0 1\n";
    RunResult r = load({"-c", write_temp_file("exact.cfg", exact)});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(table()->max_entry, 1024);
    r = load({"-c", write_temp_file("over.cfg", over + "ffff 0 0 1 0 1\n")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, xchgload_path() + ": more than 1024 entries, the rest is ignored\n");
    EXPECT_EQ(table()->max_entry, 1024);
    EXPECT_EQ(table()->entries[1023].tag, 0x1023);
}

TEST(Loader, SecondRunClearsProtocolMemoriesButNotEntries) {
    const std::string cfg = write_temp_file("r.cfg", "1 0 0 1 0 4\n2 0 0 1 4 4\n");
    ASSERT_EQ(load({"-c", cfg}).status, 0);
    protoOutputMemGet(1)[100] = 0x55;
    RunResult r = load({"-c", write_temp_file("one.cfg", "3 0 0 1 0 4\n")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(protoOutputMemGet(1)[100], 0);
    EXPECT_EQ(table()->max_entry, 1);
    EXPECT_EQ(table()->entries[0].tag, 3);
    EXPECT_EQ(table()->entries[1].tag, 2) << "entries beyond the new count keep their words";
}

// A table that could not be attached (here: one of the wrong size) is now
// found before anything is attached, so the loader says so itself.
TEST(Loader, UnattachableTableEndsWithStatusTwoAndWritesNothing) {
    ASSERT_GE(shmget(BUSXCHG_TABLE_KEY, 64, IPC_CREAT | 0666), 0);
    RunResult r = load({"-d", "-c", write_temp_file("f.cfg", "1 0 0 1 0 4\n")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("shared memory key 0x999 exists with 64 bytes"), std::string::npos) << r.err;
    EXPECT_LT(shmget(BUSXCHG_MEM_KEY_BASE, 0, 0), 0);
}

namespace {

// Creates a segment under key as user uid (0: this process's user), in a
// child; true when it was made.
bool squat(int key, size_t size, int mode, uid_t uid) {
    Child c = spawn([&] {
        if (uid != 0 && setuid(uid) != 0) return 10;
        return shmget(key, size, IPC_CREAT | IPC_EXCL | mode) >= 0 ? 0 : 11;
    });
    return wait_child(c) == 0;
}

bool exists(int key) { return shmget(key, 0, 0) >= 0; }

}  // namespace

// A segment under one of the system's keys that another user made, or that
// has the wrong size, is refused before anything is created or cleared.
TEST(Loader, RefusesSquattedSegmentsWritingNothing) {
    const std::string cfg = write_temp_file("squat.cfg", "1 0 0 1 16 8\n");
    const uid_t me = geteuid();
    const struct {
        const char *name;
        int key;
        size_t size;
        int mode;
        uid_t creator;
    } cases[] = {
        {"a one-byte protocol memory 0 of another user", 0x100, 1, 0666, 1000},
        {"a table of the right size of another user, mode 0600", 0x999, BUSXCHG_TABLE_SIZE, 0600, 1000},
        {"a protocol memory 1 of the right size of another user", 0x101, BUSXCHG_MEM_SIZE, 0666, 1000},
        {"a table of the wrong size made by this user", 0x999, 100, 0666, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int key : {0x999, 0x100, 0x101}) {
            int id = shmget(key, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        if (!squat(c.key, c.size, c.mode, c.creator)) GTEST_SKIP() << "cannot create a segment as uid " << c.creator;
        const int id = shmget(c.key, 0, 0);
        shmid_ds before{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &before), 0);

        RunResult r = load({"-c", cfg});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        const unsigned creator = c.creator != 0 ? c.creator : me;
        char found[200];
        std::snprintf(found, sizeof found,
                      ": shared memory key 0x%x exists with %zu bytes, created by uid %u and owned by uid %u; "
                      "expected %d bytes created by uid %u or root: refusing to use it\n",
                      static_cast<unsigned>(c.key), c.size, creator, creator,
                      c.key == 0x999 ? BUSXCHG_TABLE_SIZE : BUSXCHG_MEM_SIZE, static_cast<unsigned>(me));
        EXPECT_EQ(r.err, xchgload_path() + found);
        // Nothing created, nothing written into the squatted segment.
        for (int key : {0x999, 0x100, 0x101})
            if (key != c.key) {
                EXPECT_FALSE(exists(key)) << std::hex << key;
            }
        shmid_ds after{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &after), 0);
        EXPECT_EQ(after.shm_lpid, before.shm_lpid);
        EXPECT_EQ(after.shm_nattch, 0u);
        EXPECT_EQ(after.shm_atime, before.shm_atime);
    }
}

TEST(Loader, TakesSegmentsOfItsOwnUserOrRootAgain) {
    const std::string cfg = write_temp_file("again.cfg", "1 0 0 1 16 8\n");
    ASSERT_EQ(load({"-c", cfg}).status, 0);  // made by this user
    RunResult r = load({"-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->max_entry, 1);
}
