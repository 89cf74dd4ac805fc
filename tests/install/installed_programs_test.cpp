// The installed programs, run from a scratch prefix with no LD_LIBRARY_PATH:
// their run path finds the installed libraries wherever the prefix lies, and
// the library itself carries none.  Runs for every target (under the
// emulator when cross-built).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

const std::string kBin = BUSXCHG_INSTALL_BINDIR;
const std::string kLib = BUSXCHG_INSTALL_LIBDIR;

// Output of a host command (readelf on the installed files), or "" on failure.
std::string host_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

class InstalledPrograms : public testing::Test {
protected:
    // One prefix per test process (ctest runs each test in a process of its
    // own, several at once), removed at the end.  It lies on the test's own
    // /var/tmp, not in the build tree: the unit's command line names the
    // installed table, which must stay within the loader's 127 characters
    // wherever the tree is cloned.
    static void SetUpTestSuite() {
        prefix_ = "/var/tmp/prefix-" + std::to_string(getpid());
        std::string cmd = "'" BUSXCHG_CMAKE "' --install '" BUSXCHG_BUILD_DIR "' --prefix '" + prefix_ +
                          "' >'" + prefix_ + ".log' 2>&1";
        install_status_ = std::system(cmd.c_str());
        // Nothing the programs load may come from the build tree's path.
        unsetenv("LD_LIBRARY_PATH");
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + prefix_ + "' '" + prefix_ + ".log'";
        // A prefix left behind is only litter in the test's own /var/tmp.
        if (!HasFailure()) {
            const int removed = std::system(cmd.c_str());
            (void)removed;
        }
    }
    void SetUp() override {
        ASSERT_EQ(install_status_, 0) << read_file(prefix_ + ".log");
    }
    // Listed by the host's ls: a 32-bit readdir under the emulator can fail
    // on the host's 64-bit inode numbers.
    static std::vector<std::string> programs() {
        std::vector<std::string> names;
        std::istringstream list(host_output("ls -1 '" + prefix_ + "/" + kBin + "'"));
        for (std::string name; std::getline(list, name);)
            if (!name.empty()) names.push_back(name);
        return names;
    }
    static std::string prefix_;
    static int install_status_;
};
std::string InstalledPrograms::prefix_;
int InstalledPrograms::install_status_ = -1;

// Every installed program, whichever there are, starts and answers --help.
TEST_F(InstalledPrograms, EveryProgramStartsAndPrintsItsUsage) {
    std::vector<std::string> names = programs();
    for (const char *needed : {"xchgload", "xchgdump"})
        EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        RunResult r = run_program({prefix_ + "/" + kBin + "/" + name, "--help"});
        EXPECT_EQ(r.err.find("error while loading shared libraries"), std::string::npos) << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        EXPECT_NE((r.out + r.err).find("sage"), std::string::npos) << r.out << r.err;
    }
}

TEST_F(InstalledPrograms, RunPathOnTheProgramsNoneOnTheLibrary) {
    std::vector<std::string> names = programs();
    ASSERT_GE(names.size(), 2u);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string d = host_output("readelf -d '" + prefix_ + "/" + kBin + "/" + name + "'");
        std::string rel = "$ORIGIN/../" + kLib;
        EXPECT_NE(d.find("Library runpath: [" + rel + "]"), std::string::npos) << d;
    }
    for (const char *lib : {"libbusxchg.so.1", "libsyssvc.so.1"}) {
        SCOPED_TRACE(lib);
        std::string d = host_output("readelf -d '" + prefix_ + "/" + kLib + "/" + lib + "'");
        ASSERT_NE(d, "");
        EXPECT_EQ(d.find("RUNPATH"), std::string::npos) << d;
        EXPECT_EQ(d.find("RPATH"), std::string::npos) << d;
    }
}

TEST_F(InstalledPrograms, LoaderLoadsATableAndTheDumpShowsIt) {
    std::string cfg = write_temp_file("installed.cfg", "# tag src_protocol src_offset dst_protocol dst_offset length\n"
                                                      "0x10 0 0 1 0 4\n0x11 1 8 0 16 2\n");
    RunResult load = run_program({prefix_ + "/" + kBin + "/xchgload", "-d", "-c", cfg});
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "=== Show Protocol exchange table ===\n"
                        "sys_getProtoDataExchg(184):[0] 10,0,0,1,0,4\n"
                        "sys_getProtoDataExchg(184):[1] 11,1,8,0,16,2\n"
                        "sys_getProtoDataExchg(188):Protocol exchange table, max_entry=2\n");
    RunResult dump = run_program({prefix_ + "/" + kBin + "/xchgdump", "--table-only"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("max_entry 2"), std::string::npos) << dump.out;
}

// The loader's unit names the installed program and the installed table;
// its command line runs as written.
TEST_F(InstalledPrograms, LoaderUnitCommandRunsAsWritten) {
    std::string unit = read_file(prefix_ + "/lib/systemd/system/xchgload.service");
    ASSERT_NE(unit, "");
    std::string table = prefix_ + "/etc/busxchg/exchange.cfg";
    std::string exec = "ExecStart=" + prefix_ + "/" + kBin + "/xchgload -c " + table + " $XCHGLOAD_ARGS\n";
    EXPECT_NE(unit.find("EnvironmentFile=-" + prefix_ + "/etc/busxchg/xchgload.conf\n"), std::string::npos) << unit;
    ASSERT_NE(unit.find(exec), std::string::npos) << unit;
    struct stat st;
    ASSERT_EQ(stat(table.c_str(), &st), 0);
    RunResult r = run_program({prefix_ + "/" + kBin + "/xchgload", "-d", "-c", table});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "=== Show Protocol exchange table ===\n"
                     "sys_getProtoDataExchg(188):Protocol exchange table, max_entry=0\n");
    std::string protocol = read_file(prefix_ + "/lib/systemd/system/busxchg-protocol@.service");
    EXPECT_NE(protocol.find("ExecStart=" + prefix_ + "/libexec/busxchg/%i "), std::string::npos) << protocol;
}

}  // namespace
