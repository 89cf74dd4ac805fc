// The clock of one data operation, by the process's clock mode.  Per byte,
// every stamp is a reading of its own (an input write takes two per byte it
// writes, a touch one: how many, and in which order, is part of the
// interface, since the host's clock may count them); per call, the first
// stamp takes the call's one reading and every later stamp repeats it.  The
// loops of the data operations are written once over a clock and made for
// both.
#pragma once

#include <cstdint>

#include "busxchg.h"
#include "exchange/clock_mode.h"

namespace busxchg {

struct PerByteClock {
    // Whether every stamp of a call is the same reading.
    static constexpr bool kOneReading = false;

    struct Stamps {
        int32_t next() { return sys_clock_ms(); }
    };

    int32_t stamp() { return sys_clock_ms(); }
    // The stamps of a loop that stamps every byte it visits (and visits one).
    Stamps every_byte() { return {}; }
};

class PerCallClock {
public:
    static constexpr bool kOneReading = true;

    struct Stamps {
        int32_t now;
        int32_t next() const { return now; }
    };

    int32_t stamp() {
        if (!taken_) {
            now_ = sys_clock_ms();
            taken_ = true;
        }
        return now_;
    }
    // The call's reading, taken now if not yet, held by the loop itself so
    // that its stamps test nothing.
    Stamps every_byte() { return {stamp()}; }

private:
    bool taken_ = false;
    int32_t now_ = 0;
};

// fn(clock) with a fresh clock of the process's mode.
template <class Fn>
decltype(auto) with_call_clock(Fn &&fn) {
    if (clock_per_call()) {
        PerCallClock clock;
        return fn(clock);
    }
    PerByteClock clock;
    return fn(clock);
}

}  // namespace busxchg
