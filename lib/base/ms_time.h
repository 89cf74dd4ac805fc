// Arithmetic on sys_clock_ms readings.  The clock wraps at 2^32, so two
// readings are only ever compared by their signed 32-bit difference, which
// is right as long as they lie less than 2^31 ms (about 24 days) apart.
// Computed in unsigned arithmetic, so no step overflows a signed int.
// Header only, with no library state: the tools use it too.
#pragma once

#include <cstdint>

namespace busxchg::ms {

// Milliseconds from then to now; negative when then lies after now.
constexpr int32_t since(int32_t now, int32_t then) {
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(then));
}

// The reading d milliseconds after t.
constexpr int32_t add(int32_t t, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(d));
}

// now is at or past deadline.
constexpr bool reached(int32_t now, int32_t deadline) { return since(now, deadline) >= 0; }

// a lies strictly before b.
constexpr bool before(int32_t a, int32_t b) { return since(a, b) < 0; }

}  // namespace busxchg::ms
