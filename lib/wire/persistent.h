// The persistent channel's handshake, which both ends speak besides the
// range event: how a server that opted in says so, and the byte with which
// it confirms a connection it took into a slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "busxchg.h"

namespace busxchg::wire {

// A server that serves the persistent path stores kAdvertised in the first
// word of its protocol memory's reserved area; protoMemInit clears it with
// the rest.  Writers look at that word only: a destination that did not opt
// in costs them no system call.
inline constexpr size_t kAdvertOffset = 0;
inline constexpr uint32_t kAdvertised = 0x50455253u;  // "SREP"
static_assert(kAdvertOffset + sizeof(uint32_t) <= sizeof(ProtoMem::reserved));

inline uint32_t *advert_word(ProtoMem *mem) {
    return reinterpret_cast<uint32_t *>(mem->reserved + kAdvertOffset);
}

inline bool advertised(ProtoMem *mem) {
    return mem != nullptr && __atomic_load_n(advert_word(mem), __ATOMIC_RELAXED) == kAdvertised;
}

// The one byte a server sends on a persistent connection when it has taken
// it into a slot; a writer sends events on it only after that.
inline constexpr char kTaken = 'T';

}  // namespace busxchg::wire
