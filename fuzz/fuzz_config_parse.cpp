// Feeds arbitrary bytes to the loader's table reading as a configuration
// file.  The input is an exact-size heap copy read through fmemopen, so the
// reader sees no bytes beyond it; the table has a small capacity followed by
// guard entries, so a store past capacity is seen even where it stays inside
// the allocation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_parse.h"

namespace {

constexpr int kCapacity = 4;
constexpr int kGuard = 4;
constexpr int kLargeCapacity = 64;
constexpr unsigned char kFill = 0xa5;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_config_parse: %s\n", what);
        std::abort();
    }
}

bool untouched(const ProtoExchgEntry &e) {
    const auto *p = reinterpret_cast<const unsigned char *>(&e);
    for (size_t i = 0; i < sizeof e; ++i)
        if (p[i] != kFill) return false;
    return true;
}

// Loads the input into a fresh table of capacity entries plus guards.
xchgload::LoadResult load(const uint8_t *data, size_t size, ProtoExchgEntry *table, int capacity) {
    std::memset(table, kFill, sizeof(ProtoExchgEntry) * static_cast<size_t>(capacity + kGuard));
    char *copy = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    check(copy != nullptr, "out of memory");
    std::memcpy(copy, data, size);
    std::FILE *file = fmemopen(copy, size, "r");
    check(file != nullptr, "fmemopen failed");
    xchgload::LoadResult r = xchgload::load_entries(file, table, capacity);
    std::fclose(file);
    std::free(copy);
    return r;
}

// Only entries [0, count) are complete; entry count (if below capacity) may
// hold the first words of a short line; nothing after it may change.
void check_bounds(const xchgload::LoadResult &r, const ProtoExchgEntry *table, int capacity) {
    check(r.count >= 0 && r.count <= capacity, "count outside 0..capacity");
    check(!r.overflow || r.count == capacity, "overflow reported below capacity");
    int first_untouched = r.count < capacity ? r.count + 1 : capacity;
    for (int i = first_untouched; i < capacity + kGuard; ++i)
        check(untouched(table[i]), "entry beyond the last one filled was written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ProtoExchgEntry small[kCapacity + kGuard];
    static ProtoExchgEntry large[kLargeCapacity + kGuard];

    xchgload::LoadResult rs = load(data, size, small, kCapacity);
    check_bounds(rs, small, kCapacity);

    // A larger table reads the same entries: a full small table is a prefix
    // of it, anything else is the whole of it.
    xchgload::LoadResult rl = load(data, size, large, kLargeCapacity);
    check_bounds(rl, large, kLargeCapacity);
    if (rs.overflow) {
        check(rl.count > kCapacity, "small table overflowed but large table has no more entries");
        check(std::memcmp(small, large, sizeof(ProtoExchgEntry) * kCapacity) == 0,
              "small table is not a prefix of the large one");
    } else {
        check(rl.count == rs.count && !rl.overflow, "tables of different capacity disagree on the count");
        int compared = rs.count < kCapacity ? rs.count + 1 : kCapacity;
        check(std::memcmp(small, large, sizeof(ProtoExchgEntry) * static_cast<size_t>(compared)) == 0,
              "tables of different capacity disagree on the entries");
    }
    return 0;
}
