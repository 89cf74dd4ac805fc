// Shared set-up for the timer tests: a fake clock at a chosen time, its
// reading count cleared, and a record of which handlers ran.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace timertest {

inline TimerSlot *in_use() { return reinterpret_cast<TimerSlot *>(uintptr_t{1}); }

// handler_arg of every handler that ran, in order.
inline std::vector<uintptr_t> &runs() {
    static std::vector<uintptr_t> r;
    return r;
}

inline void record(uintptr_t arg) { runs().push_back(arg); }

// A table row's description as a test name.
inline std::string test_name(const char *what) {
    std::string name;
    for (const char *p = what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class TimerTest : public ::testing::Test {
protected:
    static constexpr int32_t kStart = 100000;

    void SetUp() override {
        bxtest::clock_use_real(false);
        bxtest::clock_set(kStart);
        bxtest::clock_reset_reads();
        runs().clear();
    }

    // Runs proto_do_timer and returns its result together with the clock
    // readings that call took.
    static int do_timer(uint32_t *reads) {
        uint32_t before = bxtest::clock_reads();
        int r = proto_do_timer();
        *reads = bxtest::clock_reads() - before;
        return r;
    }
};

}  // namespace timertest
