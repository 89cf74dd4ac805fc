// The delivery-health segment (key BUSXCHG_HEALTH_KEY): counters per pair
// of writer and destination protocol and per owner.  Every field is a plain
// integer that writers change with relaxed atomic adds and stores; no field
// is an index, a length or a link, so whatever another process writes here
// can make the figures wrong and nothing else.
//
// Each counter is a 64-bit slot, 8-byte aligned on every build.  Where the
// target has lock-free 64-bit atomics (x86_64, i386, armhf, s390x) the
// counters are 64 bits wide.  Where it has none (32-bit MIPS or PowerPC),
// libatomic's stand-in takes a lock inside each process, which does nothing
// against another process: there xchgload marks the segment narrow, and
// every counter is 32 bits wide in the low half of its slot (the high half
// stays zero) and wraps; last_failure_ms then holds whole seconds since
// 1970 in that half.  The tools read the mark and compute rates across the
// wrap (counter_delta).  The layout is the same on every target.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "busxchg.h"

namespace busxchg {

constexpr uint32_t kHealthMagic = 0x4c485842;  // "BXHL" in memory
constexpr uint32_t kHealthVersion = 1;

// What one writer protocol delivered to one destination protocol.
struct HealthPair {
    alignas(8) uint64_t events_sent;
    alignas(8) uint64_t ids_sent;
    alignas(8) uint64_t connect_failures;
    alignas(8) uint64_t ids_dropped;
    alignas(8) int64_t last_failure_ms;  // wall clock, ms since 1970 (narrow: s); 0: none yet
    int32_t last_errno;
    uint32_t unreachable;                // 1 while a writer has the destination marked
};

// What one owner received through the receive helper.
struct HealthOwner {
    alignas(8) uint64_t events_received;
    alignas(8) uint64_t ids_skipped;        // ids outside 0..4095
    alignas(8) uint64_t closed_incomplete;  // connections closed with a message left incomplete
    alignas(8) uint64_t closed_malformed;   // connections closed for a malformed message
};

struct HealthSegment {
    uint32_t magic;    // kHealthMagic once xchgload has set the segment up
    uint32_t version;  // kHealthVersion
    uint32_t size;     // BUSXCHG_HEALTH_SIZE
    uint32_t narrow;   // kHealthNarrow: 32-bit counters; 0: 64-bit ones
    HealthPair pairs[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_PROTOCOLS];  // [writer][destination]
    HealthOwner owners[BUSXCHG_MAX_PROTOCOLS];
};

static_assert(std::is_trivially_copyable_v<HealthPair> && std::is_standard_layout_v<HealthPair>);
static_assert(sizeof(HealthPair) == 48 && alignof(HealthPair) == 8);
static_assert(offsetof(HealthPair, events_sent) == 0);
static_assert(offsetof(HealthPair, ids_sent) == 8);
static_assert(offsetof(HealthPair, connect_failures) == 16);
static_assert(offsetof(HealthPair, ids_dropped) == 24);
static_assert(offsetof(HealthPair, last_failure_ms) == 32);
static_assert(offsetof(HealthPair, last_errno) == 40);
static_assert(offsetof(HealthPair, unreachable) == 44);

static_assert(std::is_trivially_copyable_v<HealthOwner> && std::is_standard_layout_v<HealthOwner>);
static_assert(sizeof(HealthOwner) == 32);
static_assert(offsetof(HealthOwner, events_received) == 0);
static_assert(offsetof(HealthOwner, ids_skipped) == 8);
static_assert(offsetof(HealthOwner, closed_incomplete) == 16);
static_assert(offsetof(HealthOwner, closed_malformed) == 24);

static_assert(std::is_trivially_copyable_v<HealthSegment> && std::is_standard_layout_v<HealthSegment>);
static_assert(sizeof(HealthSegment) == BUSXCHG_HEALTH_SIZE);
static_assert(offsetof(HealthSegment, magic) == 0);
static_assert(offsetof(HealthSegment, version) == 4);
static_assert(offsetof(HealthSegment, size) == 8);
static_assert(offsetof(HealthSegment, narrow) == 12);
static_assert(offsetof(HealthSegment, pairs) == 16);
static_assert(offsetof(HealthSegment, owners) == 16 + 36 * 48);

constexpr uint32_t kHealthNarrow = 1;

// Several processes add to one counter at once: the adds must be real
// atomic instructions, never a lock inside one process.  32-bit ones are
// on every target; 64-bit ones only where this says so.
static_assert(__atomic_always_lock_free(sizeof(uint32_t), nullptr));
constexpr bool kWideAtomics = __atomic_always_lock_free(sizeof(uint64_t), nullptr);

// The low 32 bits of a 64-bit slot, wherever the byte order puts them.
constexpr size_t kLowHalfOffset = std::endian::native == std::endian::little ? 0 : 4;
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

inline bool is_narrow(const HealthSegment &s) { return s.narrow == kHealthNarrow; }

// A counter as a copy of the segment holds it.
inline uint64_t counter_value(bool narrow, uint64_t slot) { return narrow ? slot & 0xffffffffu : slot; }

// What a counter grew by between two looks.  A 64-bit counter that went
// back was cleared (xchgload ran again) and counts from zero.  A 32-bit one
// wraps: the difference is taken modulo 2^32, and one of 2^31 or more in a
// single look (half a day at 50,000 events per second) is taken for a
// clearing, not for growth.
inline uint64_t counter_delta(bool narrow, uint64_t now, uint64_t before) {
    if (!narrow) return now >= before ? now - before : now;
    const uint32_t n = static_cast<uint32_t>(now), b = static_cast<uint32_t>(before);
    const uint32_t d = n - b;
    return d < 0x80000000u ? d : n;
}

// The last failure's wall-clock time in ms since 1970 (0: none yet).
inline int64_t failure_ms(bool narrow, int64_t slot) {
    return narrow ? static_cast<int64_t>(static_cast<uint64_t>(slot) & 0xffffffffu) * 1000 : slot;
}

}  // namespace busxchg
