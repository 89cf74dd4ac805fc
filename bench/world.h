// The benchmark world: a private system of six protocol memories and one
// exchange table in this process, the owner process that receives range
// events, the floors (the least code that does what the operation must do), and
// the list of measured operations shared by the timing and the counting
// programs, so that both measure exactly the same code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "busxchg.h"

namespace bxbench {

constexpr int kWriter = 0;      // the writing protocol (this process)
constexpr int kDest = 1;        // destination of the writes, served by the owner process
constexpr int kOther = 2;       // destination of the entries that never match
constexpr int kPlainReader = 3; // own memory without supervision
constexpr int kSupReader = 4;   // own memory supervised byte by byte
constexpr int kScale = 5;       // own memory of the registration scale runs

constexpr int kEntries = BUSXCHG_MAX_ENTRIES;
constexpr int kRangeLen = 8;    // destination ranges of 8 bytes
constexpr int kSupTimeoutMs = 3600 * 1000;  // an hour: nothing expires during a run

// Creates and clears the table and six protocol memories (as the loader
// does), then becomes protocol kWriter.  Prints and exits on failure.
void system_up();

// Whole protocol memory of protocol i.
ProtoMem *mem_of(int protocol_index);

// Makes this process act as protocol i without clearing anything.
void act_as(int protocol_index);

// Table of `total` entries (1024 unless said), all from kWriter.  The last
// `matching` entries take input offset 0 (source range 0..len-1) to kDest,
// entry j at destination offset j*len; the others have source ranges behind
// the written input and go to kOther, so every scan compares all three
// conditions of each entry.
void load_table(int matching, int len, int total = kEntries);

// Clears protocol memory dst and registers 8-byte ranges over all of its
// output memory in notify mode `mode` (timeout_ms 0), as its owner would;
// then acts as kWriter again.  Does nothing when that is already in place.
void register_dest_ranges(int mode);

// Sets up kPlainReader (no range with a time-out) and kSupReader (every
// byte in an 8-byte range with a time-out of an hour).
void setup_readers();

// Two input patterns, each differing from the other in every byte, so that
// alternating them changes every destination byte.
const uint8_t *pattern(int i);

// ---- the owner process -------------------------------------------------

// What the owner process records, in memory shared with its parent.
struct OwnerLog {
    volatile uint64_t events;        // range events received
    volatile uint64_t last_ns;       // CLOCK_MONOTONIC when the last event's bytes were read
    volatile uint64_t allocs;        // heap allocations counted in the owner (alloc program)
    volatile int32_t bad_reads;      // outputMemRead results other than 0
};

struct OwnerOptions {
    int protocol = kDest;
    bool own_registration = false;   // clear and register one 8-byte mode-2 range itself
    uint64_t ack_every = 0;          // write one byte to ack_fd after every ack_every events
    int ack_fd = -1;
    uint64_t *stamps = nullptr;      // event k's read time at stamps[k] (shared), may be null
    uint64_t max_stamps = 0;
    std::function<void()> on_start;  // runs in the owner right before its wait loop
    std::function<void(uint64_t)> after_event;  // runs in the owner after event k (from 1)
};

// Forks the owner of options.protocol: the wait loop of a protocol process
// (descriptor set, select, intercom_svr_chk_fd, proto_do_timer), whose
// on_readable reads the event with intercom_recv_range_event, reads every
// reported range with outputMemRead and closes the connection.  Returns the
// child's pid once its server listens.
pid_t start_owner(const OwnerOptions &options, OwnerLog *log);

// Ends a child started here, by its pid, and reaps it.
void stop_child(pid_t pid);

// Reads one byte from fd; false when none came within timeout_ms.
bool wait_byte(int fd, int timeout_ms);

// Anonymous memory shared with children forked later.
void *shared_alloc(size_t bytes);

uint64_t now_ns();

// ---- floors ---------------------------------------------------------------

// What an input write must do and nothing else: scan every entry
// comparing source protocol, destination and source range; per destination
// byte compare-and-store, two sys_clock_ms readings, one hop from the byte
// to its range through the range list node, and a state update.  The two
// links of the hop are checked as the library must check every link in a
// segment another process may write (each names an element of its pool,
// shm/links.h), and nothing more.  With events, the ranges are queued once and
// sent as range events on one connection per 256 ids (socket, connect to a
// prepared address, send, close).  per_call: the same with one clock
// reading for the whole call instead of two per byte.  sink, when given,
// takes the queued ranges of each destination instead of the connections
// (newest first, as queued) and clears their written, changed and queued
// bits, as a send does.
using FloorSink = void (*)(int protocol, MemRange *const *queued, int count, int32_t bit_offset, int32_t bit_size);
void floor_write(int offset, int size, const uint8_t *data, bool events, bool per_call = false,
                 FloorSink sink = nullptr);

// A range's written, changed and queued bits cleared, as a sent event leaves them.
void floor_sent(MemRange *r);

// One range event message into msg (BUSXCHG_EVENT_MAX_SIZE bytes) of the
// newest queued ranges, at most 256, taken from queued[*next - 1] down, as
// sent (floor_sent); its size.
size_t floor_message(uint8_t *msg, MemRange *const *queued, int *next, int32_t bit_offset, int32_t bit_size);

// One clock reading per byte, and the copy.
void floor_supervised_read(const uint8_t *src, uint8_t *dst, int len);

// The supervised read with one clock reading per call: the reading, then
// per byte the supervision test (time-out set, not touched, deadline before
// the reading: fallback stored) and the copy.  Without the clock in the
// loop, a floor of only the copy would be the unsupervised read's memcpy.
void floor_supervised_read_per_call(ProtoMem *mem, uint8_t *dst, int len);

// ---- measured operations -------------------------------------------------

struct Op {
    std::string name;                 // e.g. "write/lib/noevent/8"
    int count_iters;                  // iterations under the instruction counter
    std::function<void()> setup;      // brings the world into the op's state
    std::function<void(int)> prepare; // per iteration, not measured (may be empty)
    std::function<void(int)> run;     // the measured work of iteration i
    int clock_mode = BUSXCHG_CLOCK_PER_BYTE;  // set before setup
};

std::vector<Op> all_ops();

}  // namespace bxbench
