// The delivery-health segment (key BUSXCHG_HEALTH_KEY): counters per pair
// of writer and destination protocol and per owner.  Every field is a plain
// integer that writers change with relaxed atomic adds and stores; no field
// is an index, a length or a link, so whatever another process writes here
// can make the figures wrong and nothing else.  The 64-bit counters are
// 8-byte aligned on every build, as the 64-bit atomics of 32-bit targets
// need.
#pragma once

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
    alignas(8) int64_t last_failure_ms;  // wall clock, ms since 1970; 0: none yet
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
    uint32_t reserved;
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
static_assert(offsetof(HealthSegment, pairs) == 16);
static_assert(offsetof(HealthSegment, owners) == 16 + 36 * 48);

// Several processes add to one counter at once: the adds must be real
// atomic instructions, never a lock inside one process.
static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr));

}  // namespace busxchg
