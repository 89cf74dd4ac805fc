// The JSON sample of the xchgdump manual page is what the tool prints.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "run_xchgdump.h"

using namespace bxtest;

namespace {

// The lines after `after` up to the end of its no-fill block, with the
// roff minus escapes undone.
std::string page_block(const std::string &after) {
    std::ifstream page(XCHGDUMP_MANUAL);
    std::string line, text;
    bool inside = false;
    while (std::getline(page, line)) {
        if (!inside) {
            inside = line == after;
            continue;
        }
        if (line == ".fi") break;
        for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        text += line + "\n";
    }
    return text;
}

TEST_F(DumpTest, ManualPageJsonSample) {
    std::string sample = page_block("$ xchgdump \\-t \\-\\-json \\-\\-now 1600");
    ASSERT_FALSE(sample.empty());
    RunResult r = xchgdump({"-t", "--json", "--now", "1600"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sample);
}

}  // namespace
