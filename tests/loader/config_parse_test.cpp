// Line parsing of the configuration file, without a process.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "config_parse.h"

TEST(ConfigParse, LineShapes) {
    struct Case {
        const char *line;
        bool complete;
        ProtoExchgEntry want;  // words after a parse that started from all 0x11
    } cases[] = {
        {"0x1A 0 0 1 16 8\n", true, {0x1a, 0, 0, 1, 16, 8}},
        {"1a\t0 0 1 16 8 9 9\n", true, {0x1a, 0, 0, 1, 16, 8}},
        {"-1 -2 -3 -4 -5 -6\n", true, {-1, -2, -3, -4, -5, -6}},
        {"# 1 2 3 4 5 6\n", false, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {"\n", false, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {"5 6 7\n", false, {5, 6, 7, 0x11, 0x11, 0x11}},
        {"zz 1 2 3 4 5\n", false, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {"2 x 2 3 4 5\n", false, {2, 0x11, 0x11, 0x11, 0x11, 0x11}},
    };
    for (const Case &c : cases) {
        ProtoExchgEntry e{0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
        EXPECT_EQ(xchgload::parse_entry_line(c.line, e), c.complete) << c.line;
        EXPECT_EQ(std::memcmp(&e, &c.want, sizeof e), 0) << c.line;
    }
}

TEST(ConfigParse, NothingIsWrittenBeyondCapacity) {
    const char text[] = "1 0 0 1 0 1\n2 0 0 1 0 1\n3 3\n4 0 0 1 0 1\n";
    std::FILE *f = fmemopen(const_cast<char *>(text), sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    ProtoExchgEntry entries[3];
    std::memset(entries, 0x5a, sizeof entries);
    xchgload::LoadResult r = xchgload::load_entries(f, entries, 2);
    std::fclose(f);
    EXPECT_EQ(r.count, 2);
    EXPECT_TRUE(r.overflow);
    ProtoExchgEntry guard;
    std::memset(&guard, 0x5a, sizeof guard);
    EXPECT_EQ(std::memcmp(&entries[2], &guard, sizeof guard), 0);
}
