// Table entries and requests that point outside the output memories: only
// the bytes inside a destination's 4096-byte output memory are ever written.
#include <climits>
#include <cstring>
#include <vector>

#include "input_fixture.h"

using namespace bxtest;

namespace {

// Runs one write and one touch through a single table entry for each case, then compares the
// complete memory of every protocol with a copy taken beforehand. That copy is first patched with
// the bytes the case expects, so a stray store anywhere in these memories shows as a difference.
// Cases share the same memories, and the output bytes are zeroed between them.
struct Written {
    int dst;
    int first;      // destination byte
    int from;       // request byte stored there first
    int count;
};

// The offset and size are those of the request, in source bytes. An empty list means that no byte
// of any memory may change.
struct Case {
    const char *what;
    ProtoExchgEntry entry;
    int offset, size;
    std::vector<Written> written;
};

// Copies whole segments, control data included, not just the output bytes.
std::vector<std::vector<uint8_t>> snapshot() {
    std::vector<std::vector<uint8_t>> all;
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        auto *p = reinterpret_cast<const uint8_t *>(mem_of(i));
        all.emplace_back(p, p + BUSXCHG_MEM_SIZE);
    }
    return all;
}

}  // namespace

TEST_P(InputTest, BytesOutsideTheOutputMemoryAreNeverWritten) {
    // Some cases worked out: from 4090 only 4096 - 4090 = 6 bytes fit. With destination -4,
    // request bytes 0..3 fall before the memory and byte 4 lands on 0. A request at -5 lies 5
    // bytes into a source range starting at -10, so it lands on 0 + 5. At the top, the request
    // starts 1 byte into the range and lands on 7 + 1 = 8, although source offset plus length
    // exceeds an int.
    const Case cases[] = {
        {"runs past the end", entry(1, 0, 0, 1, 4090, 16), 0, 16, {{1, 4090, 0, 6}}},
        {"starts before the start", entry(1, 0, 0, 1, -4, 8), 0, 8, {{1, 0, 4, 4}}},
        {"far before the start", entry(1, 0, 0, 1, INT_MIN, 100), 0, 100, {}},
        {"far past the end", entry(1, 0, 0, 1, INT_MAX - 2, INT_MAX), 0, 16, {}},
        {"negative protocol", entry(1, 0, 0, -1, 0, 8), 0, 8, {}},
        {"protocol 6", entry(1, 0, 0, 6, 0, 8), 0, 8, {}},
        {"protocol 8", entry(1, 0, 0, 8, 0, 8), 0, 8, {}},
        {"negative size", entry(1, 0, 0, 1, 0, 8), 0, -5, {}},
        {"negative length", entry(1, 0, 0, 1, 0, -8), 0, 8, {}},
        {"negative offsets", entry(1, 0, -10, 2, 0, 20), -5, 10, {{2, 5, 0, 10}}},
        {"source range at the top", entry(1, 0, INT_MAX - 1, 3, 7, 100), INT_MAX, 4, {{3, 8, 0, 4}}},
    };
    std::vector<uint8_t> data(256);
    // Neighbouring bytes differ, so a copy shifted by one is noticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x80 + i);
    become(0);
    for (const Case &c : cases) {
        load_table({c.entry});
        gProtoExchgTablePtr->fieldbus_num = 9;  // entries for 6..8 pass the table's own test
        auto before = snapshot();
        // Both calls return 0 even where nothing can be written.
        ASSERT_EQ(inputMemWrite(c.offset, c.size, data.data()), 0) << c.what;
        ASSERT_EQ(inputMemTouch(c.offset, c.size, 0), 0) << c.what;
        auto after = snapshot();
        auto want = before;
        for (const Written &w : c.written) {
            for (int k = 0; k < w.count; ++k) {
                size_t n = offsetof(ProtoMem, output_mem) + static_cast<size_t>(w.first + k);
                want[static_cast<size_t>(w.dst)][n] = data[static_cast<size_t>(w.from + k)];
                // time stamps of written bytes change too
                size_t ctl = offsetof(ProtoMem, out_ctl) + 16u * static_cast<size_t>(w.first + k) + 8u;
                // The stamp is taken over from the result, so its value is not checked here. It is
                // 4 bytes at offset 8 of a 16-byte control entry; for byte 4090 that is 16 * 4090
                // + 8 = 65448 into out_ctl. The rest of the entry is still compared.
                std::memcpy(&want[static_cast<size_t>(w.dst)][ctl], &after[static_cast<size_t>(w.dst)][ctl], 4);
            }
        }
        for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
            const auto &a = after[static_cast<size_t>(i)];
            const auto &b = want[static_cast<size_t>(i)];
            size_t n = 0;
            while (n < a.size() && a[n] == b[n]) ++n;
            EXPECT_EQ(n, a.size()) << c.what << ": protocol " << i << " differs at segment byte 0x" << std::hex << n;
        }
        // Without this, a byte left by one case could hide that a later case failed to write it.
        for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) std::memset(protoOutputMemGet(i), 0, BUSXCHG_OUT_MEM_SIZE);
    }
}
