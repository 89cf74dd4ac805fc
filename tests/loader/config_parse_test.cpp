// Line parsing of the configuration file, without a process.
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// A file whose reads fail with EIO once fail_at bytes have been read.
struct FailingInput {
    std::string text;
    size_t fail_at;
    size_t pos = 0;
};

ssize_t failing_read(void *cookie, char *buf, size_t size) {
    auto *in = static_cast<FailingInput *>(cookie);
    if (in->pos >= in->fail_at) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, in->fail_at - in->pos);
    std::memcpy(buf, in->text.data() + in->pos, n);
    in->pos += n;
    return static_cast<ssize_t>(n);
}

std::string entries_text(int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += std::to_string(k + 1) + " 0 " + std::to_string(k) + " 1 " + std::to_string(k) + " 1\n";
    return text;
}

}  // namespace

// A read that fails halfway through the file stops the load and says why;
// the entries read before it are counted but were not the whole file.
TEST(ConfigParse, ReadErrorHalfwayIsReported) {
    FailingInput in{entries_text(600), 0};
    in.fail_at = in.text.size() / 2 + 3;  // inside a line
    cookie_io_functions_t io{failing_read, nullptr, nullptr, nullptr};
    std::FILE *f = fopencookie(&in, "r", io);
    ASSERT_NE(f, nullptr);
    std::vector<ProtoExchgEntry> entries(BUSXCHG_MAX_ENTRIES);
    xchgload::LoadResult r = xchgload::load_entries(f, entries.data(), BUSXCHG_MAX_ENTRIES);
    std::fclose(f);
    EXPECT_EQ(r.read_errno, EIO);
    EXPECT_FALSE(r.too_long);
    EXPECT_FALSE(r.overflow);
    EXPECT_GT(r.count, 0);
    EXPECT_LT(r.count, 600);
}

// The input bound counts every byte, NUL bytes too: exactly the bound is
// read whole, one byte more stops the load.
TEST(ConfigParse, InputBoundCountsEveryByte) {
    struct Case {
        const char *what;
        std::string text;
        bool too_long;
    };
    std::string lines = entries_text(3);
    std::string padded = lines + std::string(static_cast<size_t>(xchgload::kMaxInputBytes) - lines.size(), '\n');
    const Case cases[] = {
        {"entries and blank lines up to the bound", padded, false},
        {"one blank line more", padded + "\n", true},
        {"NUL bytes only", std::string(static_cast<size_t>(xchgload::kMaxInputBytes) + 1, '\0'), true},
        {"one endless line", std::string(static_cast<size_t>(xchgload::kMaxInputBytes) + 1, '1'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string copy = c.text;
        std::FILE *f = fmemopen(copy.data(), copy.size(), "r");
        ASSERT_NE(f, nullptr);
        std::vector<ProtoExchgEntry> entries(BUSXCHG_MAX_ENTRIES);
        xchgload::LoadResult r = xchgload::load_entries(f, entries.data(), BUSXCHG_MAX_ENTRIES);
        std::fclose(f);
        EXPECT_EQ(r.too_long, c.too_long);
        EXPECT_EQ(r.read_errno, 0);
        if (!c.too_long) {
            EXPECT_EQ(r.count, 3);
        }
    }
}
