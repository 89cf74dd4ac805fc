// Controllable system services for tests: a fake millisecond clock that
// counts its readings, and the fieldbus count.  The state lives in a shared
// anonymous mapping, so forked children see the parent's clock.
#pragma once

#include <cstdint>

namespace bxtest {

// Back to the start: clock 0 and not real, no readings, 6 fieldbuses.  Each
// test's process calls it before its test.
void fake_syssvc_fresh();
void clock_set(int32_t now);
void clock_advance(int32_t ms);
int32_t clock_now();
uint32_t clock_reads();            // readings of sys_clock_ms so far
void clock_reset_reads();
void clock_use_real(bool real);    // CLOCK_MONOTONIC instead of the fake
void set_fieldbus_num(int n);      // what Scf_getSupportedFieldbusNum returns
// Moves the library's monotonic clock (its deadlines and idle bounds) on
// by ms, in the programs that link the library's objects; the kernel's
// waits still take the time they take.  The first call stops the clock
// where it stands, if monotonic_hold has not: from then on only these calls
// move it.
void monotonic_advance(int32_t ms);
// Stops the library's monotonic clock where it stands, so that a bound a
// test checks to the millisecond does not depend on how fast the machine
// (or an emulator) runs; call it before what starts the bound.
void monotonic_hold();

}  // namespace bxtest
