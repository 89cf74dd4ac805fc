// Updates of a range's shared state word.  Several writer processes and the
// owner change it at the same time, so bits are set and cleared with atomic
// read-modify-write: a plain |= of one writer could undo another writer's
// clear and leave a range marked for good.
#pragma once

#include <cstdint>

#include "busxchg.h"

namespace busxchg::notify {

inline uint32_t state_load(const MemRange *range) {
    return __atomic_load_n(&range->state, __ATOMIC_RELAXED);
}

// Sets bits; skips the locked operation when they are all set already.
inline void state_set(MemRange *range, uint32_t bits) {
    if ((state_load(range) & bits) != bits) __atomic_fetch_or(&range->state, bits, __ATOMIC_ACQ_REL);
}

inline void state_clear(MemRange *range, uint32_t bits) {
    __atomic_fetch_and(&range->state, ~bits, __ATOMIC_ACQ_REL);
}

}  // namespace busxchg::notify
