#include "fake_syssvc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {

struct FakeState {
    std::atomic<int32_t> now;
    std::atomic<uint32_t> reads;
    std::atomic<int> real;
    std::atomic<int> fieldbus_num;
    std::atomic<int64_t> monotonic_skew_ns;
    std::atomic<int64_t> monotonic_held_ns;  // 0: the clock runs
};

void set_defaults(FakeState *s) {
    s->now = 0;
    s->reads = 0;
    s->real = 0;
    s->fieldbus_num = 6;
    s->monotonic_skew_ns = 0;
    s->monotonic_held_ns = 0;
}

FakeState *make_state() {
    void *p = mmap(nullptr, sizeof(FakeState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    auto *s = new (p) FakeState{};
    set_defaults(s);
    return s;
}

FakeState &state() {
    static FakeState *s = make_state();
    return *s;
}

// Built before main, so that children forked later share the same page.
[[maybe_unused]] FakeState &early = state();

int64_t kernel_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

namespace bxtest {

void fake_syssvc_fresh() { set_defaults(&state()); }
void monotonic_hold() {
    int64_t unheld = 0;
    state().monotonic_held_ns.compare_exchange_strong(unheld, kernel_ns());
}

void monotonic_advance(int32_t ms) {
    monotonic_hold();
    state().monotonic_skew_ns += int64_t{ms} * 1000000;
}
void clock_set(int32_t now) { state().now = now; }
void clock_advance(int32_t ms) {
    state().now = static_cast<int32_t>(static_cast<uint32_t>(state().now.load()) + static_cast<uint32_t>(ms));
}
int32_t clock_now() { return state().now; }
uint32_t clock_reads() { return state().reads; }
void clock_reset_reads() { state().reads = 0; }
void clock_use_real(bool real) { state().real = real ? 1 : 0; }
void set_fieldbus_num(int n) { state().fieldbus_num = n; }

}  // namespace bxtest

extern "C" __attribute__((visibility("default"))) int32_t sys_clock_ms(void) {
    FakeState &s = state();
    s.reads.fetch_add(1);
    if (s.real) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
        return static_cast<int32_t>(static_cast<uint32_t>(ms));
    }
    return s.now;
}

extern "C" __attribute__((visibility("default"))) int Scf_getSupportedFieldbusNum(void) {
    return state().fieldbus_num;
}

// The library's monotonic clock, for the programs that link its objects (in
// the others the library keeps its own): the system's, moved on by
// monotonic_advance, so a test passes idle bounds without waiting.
namespace busxchg::platform {

int64_t monotonic_ns() {
    const int64_t held = state().monotonic_held_ns.load();
    return (held != 0 ? held : kernel_ns()) + state().monotonic_skew_ns.load();
}

}  // namespace busxchg::platform
