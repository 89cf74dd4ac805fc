// Heap allocations in steady state: 10,000 input writes of 8, 64, 512 and
// 4096 bytes in turn, each with its range events to the owner process, after
// a warm-up.  Every malloc, calloc, realloc and aligned allocation of this
// program is counted (operator new of the C++ runtime goes through malloc),
// in the writer and, separately, in the owner process that receives the
// events and reads the ranges.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "world.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
}

namespace {

uint64_t g_local_count;
volatile uint64_t *g_count = &g_local_count;  // the owner counts into its OwnerLog

inline void counted() { *g_count = *g_count + 1; }

// One allocation the compiler cannot leave out, to show the counter works.
void *(*volatile g_malloc)(size_t) = malloc;
void (*volatile g_free)(void *) = free;
void probe_allocation() { g_free(g_malloc(16)); }

}  // namespace

extern "C" {
void *malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    counted();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size) {
    counted();
    return __libc_realloc(p, size);
}
void *memalign(size_t align, size_t size) {
    counted();
    return __libc_memalign(align, size);
}
void *aligned_alloc(size_t align, size_t size) {
    counted();
    return __libc_memalign(align, size);
}
int posix_memalign(void **out, size_t align, size_t size) {
    counted();
    void *p = __libc_memalign(align, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

using namespace bxbench;

namespace {

const int kSizes[] = {8, 64, 512, 4096};

// Range events one write of size bytes sends: one per 256 ranges of 8 bytes.
uint64_t events_of(int size) {
    int ranges = size / kRangeLen;
    return static_cast<uint64_t>((ranges + BUSXCHG_EVENT_MAX_IDS - 1) / BUSXCHG_EVENT_MAX_IDS);
}

bool wait_events(const OwnerLog *log, uint64_t expected) {
    for (int waited = 0; waited < 30000; ++waited) {
        if (log->events >= expected) return log->events == expected;
        usleep(1000);
    }
    return false;
}

}  // namespace

int main() {
    system_up();
    load_table(1, BUSXCHG_OUT_MEM_SIZE);
    register_dest_ranges(BUSXCHG_NOTIFY_ALWAYS);
    OwnerLog *log = static_cast<OwnerLog *>(shared_alloc(sizeof(OwnerLog)));
    OwnerOptions options;
    options.protocol = kDest;
    options.on_start = [log] {
        g_count = &log->allocs;
        probe_allocation();
    };
    pid_t owner = start_owner(options, log);
    if (log->allocs == 0) {
        std::fprintf(stderr, "alloc: the owner's allocations are not counted\n");
        return 1;
    }

    g_local_count = 0;
    uint64_t expected = 0;
    int i = 0;
    for (int w = 0; w < 8; ++w, ++i) {
        const int size = kSizes[w % 4];
        inputMemWrite(0, size, pattern(i));
        expected += events_of(size);
    }
    if (!wait_events(log, expected)) {
        std::fprintf(stderr, "alloc: the owner did not receive the warm-up events\n");
        return 1;
    }

    // The warm-up grows the queue nodes (512 for a write of 4096 bytes): the
    // counter sees the library's allocations.
    const uint64_t warm_writer = g_local_count;

    const int writes = 10000;
    g_local_count = 0;
    log->allocs = 0;
    for (int w = 0; w < writes; ++w, ++i) {
        const int size = kSizes[w % 4];
        inputMemWrite(0, size, pattern(i));
        expected += events_of(size);
    }
    const uint64_t writer = g_local_count;
    bool all = wait_events(log, expected);
    const uint64_t in_owner = log->allocs;
    stop_child(owner);
    if (!all) {
        std::fprintf(stderr, "alloc: the owner did not receive every event\n");
        return 1;
    }
    std::printf("alloc_writes %d\n", writes);
    std::printf("alloc_events %llu\n", static_cast<unsigned long long>(expected));
    std::printf("alloc_warmup_writer %llu\n", static_cast<unsigned long long>(warm_writer));
    std::printf("alloc_writer %llu\n", static_cast<unsigned long long>(writer));
    std::printf("alloc_owner %llu\n", static_cast<unsigned long long>(in_owner));
    return 0;
}
