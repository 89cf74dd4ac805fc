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
    // The library's monotonic clock: the kernel's, or held at held_ms after
    // base_ns, and moved on by skew_ms.  32-bit atomics, which every target
    // has lock-free (the page is shared by forked processes); base_ns is
    // set once, before any fork.
    int64_t base_ns;
    std::atomic<int32_t> monotonic_skew_ms;
    std::atomic<int32_t> monotonic_held_ms;  // -1: the clock runs
};

int64_t kernel_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_defaults(FakeState *s) {
    s->now = 0;
    s->reads = 0;
    s->real = 0;
    s->fieldbus_num = 6;
    s->monotonic_skew_ms = 0;
    s->monotonic_held_ms = -1;
}

FakeState *make_state() {
    void *p = mmap(nullptr, sizeof(FakeState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    auto *s = new (p) FakeState{};
    s->base_ns = kernel_ns();
    set_defaults(s);
    return s;
}

FakeState &state() {
    static FakeState *s = make_state();
    return *s;
}

// Built before main, so that children forked later share the same page.
[[maybe_unused]] FakeState &early = state();

}  // namespace

namespace bxtest {

void fake_syssvc_fresh() { set_defaults(&state()); }
void monotonic_hold() {
    int32_t running = -1;
    // Rounded up to the next millisecond: a clock held below the reading
    // just taken would run backwards, and a bound measured from that
    // reading would end late.
    const auto since_base = static_cast<int32_t>((kernel_ns() - state().base_ns + 999999) / 1000000);
    state().monotonic_held_ms.compare_exchange_strong(running, since_base);
}

void monotonic_advance(int32_t ms) {
    monotonic_hold();
    state().monotonic_skew_ms += ms;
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
    const int32_t held = state().monotonic_held_ms.load();
    const int64_t now = held >= 0 ? state().base_ns + int64_t{held} * 1000000 : kernel_ns();
    return now + int64_t{state().monotonic_skew_ms.load()} * 1000000;
}

}  // namespace busxchg::platform
