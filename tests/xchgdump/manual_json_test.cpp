// The JSON sample of the xchgdump manual page is what the tool prints.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "run_xchgdump.h"

using namespace bxtest;

namespace {

TEST_F(DumpTest, ManualPageJsonSample) {
    std::string sample = manual_lines("$ xchgdump \\-t \\-\\-json \\-\\-now 1600");
    ASSERT_FALSE(sample.empty());
    RunResult r = xchgdump({"-t", "--json", "--now", "1600"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sample);
}

}  // namespace
