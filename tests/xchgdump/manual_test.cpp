// The samples in the xchgdump manual page are what the tool prints.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "run_xchgdump.h"

using namespace bxtest;

namespace {

// Both tests cut a sample out of the manual page, run the tool with the arguments of the sample's
// command line and compare standard output exactly. An empty sample fails first, so a command line
// reworded in the page is noticed.
TEST_F(DumpTest, ManualPageDumpSample) {
    std::string sample = manual_lines("$ xchgdump \\-p 1 \\-\\-now 1600 \\-\\-out 0:20");
    ASSERT_FALSE(sample.empty());
    RunResult r = xchgdump({"-p", "1", "--now", "1600", "--out", "0:20"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sample);
}

TEST(Manual, CheckSample) {
    const std::string command = "$ xchgdump \\-\\-check gateway.cfg \\-\\-fieldbus\\-num 2";
    std::string file = manual_lines("$ cat gateway.cfg", command);
    std::string sample = manual_lines(command);
    ASSERT_FALSE(file.empty());
    ASSERT_FALSE(sample.empty());
    // The sample names its file without a directory, so the tool has to start where that name
    // resolves.
    ASSERT_EQ(chdir("/var/tmp"), 0);
    write_temp_file("gateway.cfg", file);
    RunResult r = xchgdump({"--check", "gateway.cfg", "--fieldbus-num", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, sample);
}

}  // namespace
