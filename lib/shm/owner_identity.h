// The owner's identity in its protocol memory's reserved area: the process
// that called register_mem_done records its id and start time there, so a
// writer can tell a ready flag of a live owner from one its exited owner
// left.  protoMemInit and the loader clear it with the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "busxchg.h"
#include "platform/process.h"

namespace busxchg::owner {

// The reserved area's first word is the persistent channel's announcement
// (offset 0); the identity follows it: the process id, then the start
// time as two words, low first.
inline constexpr size_t kAnnouncementEnd = 4;
inline constexpr size_t kPidOffset = 4;
inline constexpr size_t kStartOffset = 8;
static_assert(kPidOffset >= kAnnouncementEnd && kStartOffset >= kPidOffset + sizeof(uint32_t));
static_assert(kStartOffset + 2 * sizeof(uint32_t) <= sizeof(ProtoMem::reserved));
static_assert(kPidOffset % alignof(uint32_t) == 0 && kStartOffset % alignof(uint32_t) == 0);

inline uint32_t *word(ProtoMem *mem, size_t offset) { return reinterpret_cast<uint32_t *>(mem->reserved + offset); }

inline void store(ProtoMem *mem, const platform::ProcessIdentity &who) {
    __atomic_store_n(word(mem, kPidOffset), who.pid, __ATOMIC_RELAXED);
    __atomic_store_n(word(mem, kStartOffset), static_cast<uint32_t>(who.start), __ATOMIC_RELAXED);
    __atomic_store_n(word(mem, kStartOffset + 4), static_cast<uint32_t>(who.start >> 32), __ATOMIC_RELAXED);
}

inline platform::ProcessIdentity load(ProtoMem *mem) {
    platform::ProcessIdentity who;
    who.pid = __atomic_load_n(word(mem, kPidOffset), __ATOMIC_RELAXED);
    who.start = __atomic_load_n(word(mem, kStartOffset), __ATOMIC_RELAXED) |
                static_cast<uint64_t>(__atomic_load_n(word(mem, kStartOffset + 4), __ATOMIC_RELAXED)) << 32;
    return who;
}

}  // namespace busxchg::owner
