// The shared-memory channel's ring, which both ends speak: event records in
// the receiver's protocol memory's reserved area, after the persistent
// channel's announcement word and the owner's identity.  Writers claim a
// record by moving head on (compare and swap), fill it and publish it with
// its sequence number; the receiver alone moves tail on.  Every word here
// may be written by any process that may write the memory, so each side
// reads a word once and checks it where it uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "busxchg.h"
#include "shm/layout.h"
#include "shm/owner_identity.h"
#include "wire/persistent.h"

namespace busxchg::wire {

// Records in the ring, and ids per record: an event of more ids takes
// several records, each an event of its own with the same bit_offset and
// bit_size, as an event of more than 256 ids takes several messages.  Both
// are what fits the reserved area with a power of two of records.
inline constexpr uint32_t kRingRecords = 32;
inline constexpr int kRingIds = 27;

struct RingRecord {
    uint32_t seq;  // claim index + 1 once published
    int32_t bit_offset;
    int32_t bit_size;
    uint32_t count;  // ids, 1..kRingIds
    uint32_t ids[kRingIds];
};

// The words a writer reads on every event, and head, which it moves on,
// share a cache line; so does sleeping, which the receiver writes only
// when it goes to sleep and when it wakes.  The words the receiver writes
// on every record have a line of their own, so that while events stream
// neither side's writes take the other's line away more often than the
// exchange needs.
struct Ring {
    uint32_t advert;      // the persistent channel's word (wire/persistent.h)
    uint32_t owner[3];    // the owner's identity (shm/owner_identity.h)
    uint32_t served;      // kRingServed while a receiver serves the ring
    uint32_t generation;  // changed by protoMemInit and by every new ring
    uint32_t head;        // claims so far (writers)
    uint32_t sleeping;    // 1: the receiver waits and wants its eventfd written
    uint32_t unused_writers[8];
    uint32_t tail;        // records taken so far (the receiver)
    uint32_t waiters;     // 1: a writer waits on tail for room
    uint32_t fallback;    // not 0: a writer sent the socket way after a full ring
    uint32_t unused_receiver[13];
    RingRecord records[kRingRecords];
};

inline constexpr uint32_t kRingServed = 0x474e4952u;  // "RING"

static_assert(is_shared_record<RingRecord> && sizeof(RingRecord) == 124);
static_assert(offsetof(RingRecord, seq) == 0 && offsetof(RingRecord, bit_offset) == 4);
static_assert(offsetof(RingRecord, bit_size) == 8 && offsetof(RingRecord, count) == 12);
static_assert(offsetof(RingRecord, ids) == 16);
static_assert(is_shared_record<Ring> && sizeof(Ring) == 128 + 32 * 124);
static_assert(offsetof(Ring, advert) == kAdvertOffset);
static_assert(offsetof(Ring, owner) == owner::kPidOffset && offsetof(Ring, owner) + 4 == owner::kStartOffset);
static_assert(offsetof(Ring, served) == 16 && offsetof(Ring, served) >= owner::kStartOffset + 8);
static_assert(offsetof(Ring, generation) == 20 && offsetof(Ring, head) == 24);
static_assert(offsetof(Ring, sleeping) == 28 && offsetof(Ring, tail) == 64);
static_assert(offsetof(Ring, waiters) == 68 && offsetof(Ring, fallback) == 72);
static_assert(offsetof(Ring, records) == 128);
static_assert(sizeof(Ring) <= sizeof(ProtoMem::reserved));
static_assert((kRingRecords & (kRingRecords - 1)) == 0, "claim indices wrap at 2^32");

inline Ring *ring_of(ProtoMem *mem) { return reinterpret_cast<Ring *>(mem->reserved); }

inline uint32_t load(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline void store(uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_RELEASE); }

// Whether mem's receiver says it serves the ring.
inline bool ring_served(ProtoMem *mem) {
    return mem != nullptr && load(&ring_of(mem)->served) == kRingServed;
}

// The generation after g: never 0, which a cleared memory holds.
inline uint32_t next_generation(uint32_t g) { return g + 1 != 0 ? g + 1 : 1; }

}  // namespace busxchg::wire
