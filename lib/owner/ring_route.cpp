// The ring of a server that opted in to the shared-memory channel: event
// records in its own protocol memory's reserved area, its eventfd in the
// wait loop's set.  Writers claim and publish records (writer/ring_client);
// this side alone moves tail on.  Whatever another process wrote into the
// ring is read once and checked: a record that is not published, torn, or
// counts no id or too many is skipped; a claim left unpublished (its
// writer died between claiming and publishing) is skipped after
// BUSXCHG_RECV_INCOMPLETE_MS, a wake-up timer ending the wait then; one
// hand-off takes at most kRingRecords records.
#include <cerrno>

#include "base/error.h"
#include "busxchg.h"
#include "owner/channel.h"
#include "owner/receive_count.h"
#include "owner/ring.h"
#include "owner/route.h"
#include "owner/slots.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sock.h"
#include "platform/wake.h"
#include "shm/segment.h"
#include "wire/ring.h"

using namespace busxchg;
using wire::Ring;

namespace {

using namespace busxchg::notify;

constexpr int64_t kUnpublishedBoundUs = int64_t{BUSXCHG_RECV_INCOMPLETE_MS} * 1000;

// Calls in a row the ring may hold the per-message path back after a
// writer's fall-back: enough for every connection its backlog and slots
// can hold to be accepted and read (three calls each).
constexpr int kMaxDeferredCalls = 3 * (2 * kSlots + 1);

// What the record at tail is.
enum class Next { empty, record, unpublished };

Ring *ring = nullptr;
int owner = 0;           // the process that set the ring up
int event_fd = 0;
int timer_fd = 0;
int ready_fd = 0;        // an eventfd made readable once and never read
int handed_fd = 0;       // the copy on_readable gets
uint32_t tail = 0;       // the receiver's own count; the shared word is only told
bool stuck = false;      // the claim at stuck_tail was seen unpublished
uint32_t stuck_tail = 0;
int64_t stuck_since_us = 0;
int taken = 0;           // records taken in this hand-off
int deferred_calls = 0;
bool hand_off = false;

Next next() {
    const uint32_t head = wire::load(&ring->head);
    const uint32_t claimed = head - tail;
    // More than the ring holds is nothing a writer claimed.
    if (claimed == 0 || claimed > wire::kRingRecords) return Next::empty;
    const uint32_t seq = wire::load(&ring->records[tail % wire::kRingRecords].seq);
    return seq == tail + 1 ? Next::record : Next::unpublished;
}

// Wakes the writers waiting for room.
void wake_waiters() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (wire::load(&ring->waiters) != 0 && __atomic_exchange_n(&ring->waiters, 0u, __ATOMIC_ACQ_REL) != 0)
        wake::futex_wake_all(&ring->tail);
}

// Tail moves on.  A writer waiting for room is woken once half the ring is
// free, or at the end of the hand-off, whichever comes first: woken for
// every record, it would claim one and wait again, two system calls an
// event.
void advance() {
    ++tail;
    stuck = false;
    wire::store(&ring->tail, tail);
    if (wire::load(&ring->head) - tail <= wire::kRingRecords / 2) wake_waiters();
}

// The published record at tail into *event, which then moves on: the ids
// handed on, or 0 for a record with none worth handing on (or a malformed
// one, counted as such).
int read_record(IntercomRangeEvent *event) {
    const wire::RingRecord &rec = ring->records[tail % wire::kRingRecords];
    const uint32_t count = __atomic_load_n(&rec.count, __ATOMIC_RELAXED);
    const int32_t bit_offset = __atomic_load_n(&rec.bit_offset, __ATOMIC_RELAXED);
    const int32_t bit_size = __atomic_load_n(&rec.bit_size, __ATOMIC_RELAXED);
    int32_t ids[wire::kRingIds];
    int kept = 0;
    const bool sound = count >= 1 && count <= static_cast<uint32_t>(wire::kRingIds);
    for (uint32_t i = 0; sound && i < count; ++i) {
        const uint32_t id = __atomic_load_n(&rec.ids[i], __ATOMIC_RELAXED);
        if (id < BUSXCHG_MAX_RANGES) ids[kept++] = static_cast<int32_t>(id);
    }
    // Published again while it was read: a writer that came too late, or
    // another process writing the ring.  The fence keeps the reads above
    // before this second look at seq on a weakly ordered machine.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const bool whole = __atomic_load_n(&rec.seq, __ATOMIC_RELAXED) == tail + 1;
    advance();
    if (!sound || !whole) {
        health::closed(EBADMSG);
        return 0;
    }
    health::received(static_cast<int>(count) - kept);
    if (kept == 0) return 0;
    *event = IntercomRangeEvent{};
    event->command = BUSXCHG_EVENT_CMD;
    event->body_len = static_cast<uint16_t>(BUSXCHG_EVENT_BODY_FIXED + 4 * kept);
    event->bit_offset = bit_offset;
    event->bit_size = bit_size;
    event->range_count = kept;
    for (int i = 0; i < kept; ++i) event->range_ids[i] = ids[i];
    return kept;
}

void clear_fallback() {
    if (wire::load(&ring->fallback) != 0) wire::store(&ring->fallback, 0);
}

// The claim at tail was seen unpublished: its bound runs from the first
// time it was.
void mark_stuck() {
    if (stuck && stuck_tail == tail) return;
    stuck = true;
    stuck_tail = tail;
    stuck_since_us = platform::monotonic_us();
}

// The wake-up timer at the bound of the claim left unpublished at tail.
bool arm_timer() {
    if (timer_fd <= 0) {
        const int fd = sock::open_wake_timer();
        if (fd <= 0 || fd >= FD_SETSIZE) {
            if (fd > 0) sock::close_fd(fd);
            return false;
        }
        timer_fd = fd;
    }
    mark_stuck();
    return sock::wake_at(timer_fd, stuck_since_us + kUnpublishedBoundUs);
}

// Takes the per-message path's connections out of this call; whether there
// was any.
bool hold_back_per_message(fd_set *set) {
    bool any = false;
    for (int i = 0; i < kSlots; ++i) {
        if (slot(i).kind != SlotKind::accepted || !ready(slot_fd(i), set)) continue;
        FD_CLR(slot_fd(i), set);
        any = true;
    }
    return any;
}

void reset() {
    if (event_fd > 0) sock::close_fd(event_fd);
    if (timer_fd > 0) sock::close_fd(timer_fd);
    if (ready_fd > 0) sock::close_fd(ready_fd);
    if (handed_fd > 0 && wake::is_open(handed_fd)) sock::close_fd(handed_fd);
    event_fd = timer_fd = ready_fd = handed_fd = 0;
    if (ring != nullptr && owner == platform::process_id()) wire::store(&ring->served, 0);
    ring = nullptr;
    deferred_calls = 0;
    hand_off = false;
}

int set_up_ring(int protocol_index) {
    if (channel_mode != BUSXCHG_CHANNEL_SHARED_MEMORY) return 0;
    ProtoMem *mem = proto_mem(protocol_index);
    if (mem == nullptr) return 0;  // no memory attached: no writer would find the ring
    const int fd = wake::open_event();
    if (fd < 0) return -1;
    if (fd >= FD_SETSIZE) {
        sock::close_fd(fd);
        return fail_with(EMFILE);
    }
    event_fd = fd;
    Ring *r = wire::ring_of(mem);
    // A new ring: nothing in it is from before, and writers holding the
    // eventfd of an earlier one see a new generation.
    wire::store(&r->served, 0);
    for (wire::RingRecord &rec : r->records) wire::store(&rec.seq, 0);
    wire::store(&r->tail, 0);
    wire::store(&r->head, 0);
    wire::store(&r->sleeping, 0);
    wire::store(&r->waiters, 0);
    wire::store(&r->fallback, 0);
    // Unlike any earlier one, also after the loader cleared the memory.
    const uint32_t old = wire::load(&r->generation);
    const uint32_t mixed = static_cast<uint32_t>(platform::monotonic_ns()) ^
                           (static_cast<uint32_t>(platform::process_id()) << 20);
    wire::store(&r->generation, wire::next_generation(mixed != old ? mixed : old));
    tail = 0;
    stuck = false;
    ring = r;
    owner = platform::process_id();
    wire::store(&r->served, wire::kRingServed);
    return 0;
}

// A descriptor that is always readable, for a wait that must not wait: no
// system call each time, unlike writing the eventfd (which the next look
// would then read away).  0 when none could be made.
int always_ready() {
    if (ready_fd <= 0) {
        const int fd = wake::open_event();
        if (fd <= 0 || fd >= FD_SETSIZE) {
            if (fd > 0) sock::close_fd(fd);
            return 0;
        }
        wake::signal_event(fd);
        ready_fd = fd;
    }
    return ready_fd;
}

// Says the receiver sleeps, then looks again after a full fence: a record
// published meanwhile (its writer saw no sleeper) wakes the wait at once, a
// claim left unpublished wakes it at its bound.
void add_event(fd_set *set, int *max_fd) {
    if (ring == nullptr) return;
    wire::store(&ring->sleeping, 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const Next n = next();
    if (n == Next::record) {
        wire::store(&ring->sleeping, 0);
        if (const int fd = always_ready(); fd > 0)
            add_to_set(fd, set, max_fd);
        else
            wake::signal_event(event_fd);
    } else if (n == Next::unpublished && arm_timer()) {
        add_to_set(timer_fd, set, max_fd);
    }
    add_to_set(event_fd, set, max_fd);
}

// Whether the ring is handed on in this call.  A writer keeps its own
// events in order across the roads: it publishes in the ring only once
// what it sent the socket way has been read (writer/behind.h), and after a
// full ring it sends the socket way until the ring is empty again, which
// is why the per-message path is held back while the fall-back word is set.
void look(Turn &turn) {
    hand_off = false;
    if (ring == nullptr) return;
    wire::store(&ring->sleeping, 0);
    if (ready(timer_fd, turn.set)) wake::drain_event(timer_fd);
    const Next n = next();
    // A wake-up with no record ready (a claim not yet published, or another
    // process writing the eventfd) is read away, or the wait would not wait.
    if (n != Next::record && ready(event_fd, turn.set)) wake::drain_event(event_fd);
    if (n == Next::empty) {
        clear_fallback();
        deferred_calls = 0;
        return;
    }
    hand_off = true;
    if (deferred_calls >= kMaxDeferredCalls) {
        deferred_calls = 0;
        return;
    }
    if (wire::load(&ring->fallback) != 0) {
        // A writer sent the socket way after a full ring: what the ring
        // holds goes first, the per-message path waits.
        if (hold_back_per_message(turn.set)) ++deferred_calls;
        return;
    }
    deferred_calls = 0;
}

void hand_off_records() {
    if (!hand_off || intercom_pool.on_readable == nullptr) return;
    hand_off = false;
    taken = 0;
    for (int i = 0; i < static_cast<int>(wire::kRingRecords); ++i) {
        // The caller gets a copy of the eventfd, in a variable of its own:
        // what it does to either does not reach the ring.
        if (handed_fd <= 0) handed_fd = sock::duplicate(event_fd);
        if (handed_fd <= 0) break;
        const uint32_t before = tail;
        int fd = handed_fd;
        intercom_pool.on_readable(&fd);
        if (fd != handed_fd && !wake::is_open(handed_fd)) handed_fd = 0;
        if (tail == before || taken >= static_cast<int>(wire::kRingRecords)) break;
    }
    wake_waiters();
    if (next() == Next::empty) clear_fallback();
}

}  // namespace

namespace busxchg::notify {

const Route ring_route{reset, set_up_ring, add_event, look, hand_off_records};

int ring_event_fd() { return event_fd; }

bool is_ring(int fd) { return fd > 0 && fd == handed_fd; }

int ring_take(IntercomRangeEvent *event) {
    if (ring == nullptr) return fail_with(EAGAIN);
    while (taken < static_cast<int>(wire::kRingRecords)) {
        const Next n = next();
        if (n == Next::empty) {
            wake::drain_event(event_fd);
            return fail_with(EAGAIN);
        }
        if (n == Next::unpublished) {
            wake::drain_event(event_fd);
            if (!stuck || stuck_tail != tail) {
                mark_stuck();
                return fail_with(EAGAIN);
            }
            if (platform::monotonic_us() - stuck_since_us < kUnpublishedBoundUs) return fail_with(EAGAIN);
            health::closed(ETIMEDOUT);
            advance();
            continue;
        }
        ++taken;
        const int ids = read_record(event);
        if (ids > 0) return ids;
    }
    return fail_with(EAGAIN);
}

}  // namespace busxchg::notify
