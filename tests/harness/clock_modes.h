// Tests that run in both clock modes: the parameter values, their names and
// the clock readings one call takes in each mode.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "busxchg.h"

namespace bxtest {

inline constexpr int kClockModes[] = {BUSXCHG_CLOCK_PER_BYTE, BUSXCHG_CLOCK_PER_CALL};

inline std::string clock_mode_name(int mode) { return mode == BUSXCHG_CLOCK_PER_CALL ? "PerCall" : "PerByte"; }

// Test name suffix for a parameter that is a clock mode.
inline std::string clock_mode_param_name(const ::testing::TestParamInfo<int> &info) {
    return clock_mode_name(info.param);
}

// Readings of one call that reads the clock per_byte times in the per-byte
// mode: in the per-call mode one, or none when it needs no reading at all.
inline uint32_t call_reads(int mode, uint32_t per_byte) {
    if (mode != BUSXCHG_CLOCK_PER_CALL) return per_byte;
    return per_byte > 0 ? 1u : 0u;
}

}  // namespace bxtest
