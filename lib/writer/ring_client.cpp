// Writing into a receiver's ring.  A record is claimed by moving head on
// while fewer than kRingRecords are untaken, filled, and published by its
// sequence number; then, after a full fence, the receiver's eventfd is
// written if the receiver said it sleeps.  The eventfd comes over the
// persistent path (the server's confirmation carries it), so no path
// beyond those the table's access guards is involved.
#include "writer/ring_client.h"

#include <cerrno>

#include "busxchg.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "platform/wake.h"
#include "shm/segment.h"
#include "wire/ring.h"
#include "writer/behind.h"
#include "writer/delivery_count.h"
#include "writer/update_queue.h"

using namespace busxchg;
using wire::Ring;

namespace {

struct RingLink {
    int event_fd;          // the receiver's eventfd; 0 none
    int receiver;          // its process, from the connection that brought it
    uint32_t generation;   // of the ring it belongs to
    int asking_fd;         // the connection that asks for it; 0 none
    uint32_t asked_in;     // the generation it was asked in
    uint32_t refused_in;   // a generation whose server handed out none (0: none)
    uint32_t last_index;   // the claim of the last record published
    int64_t looked_us;     // when the receiver was last looked at
    bool full_mark;        // a full budget found the ring full: no more waiting for room
    bool fell_back;        // sent the socket way after a full ring
};

RingLink links[BUSXCHG_MAX_PROTOCOLS];

void close_asking(RingLink &l) {
    if (l.asking_fd > 0) sock::close_fd(l.asking_fd);
    l.asking_fd = 0;
}

void close_link(RingLink &l) {
    close_asking(l);
    if (l.event_fd > 0) sock::close_fd(l.event_fd);
    l = RingLink{};
}

// The eventfd of generation gen of dst's ring, as far as it comes without
// waiting: the connection to the persistent path is made, and on a later
// event the confirmation read with the descriptor it carries.
void ask_for_event(int dst, RingLink &l, uint32_t gen) {
    if (l.event_fd > 0 && l.generation == gen) return;
    if (l.event_fd > 0) {
        sock::close_fd(l.event_fd);
        l.event_fd = 0;
        l.full_mark = false;
        l.fell_back = false;
    }
    if (l.refused_in == gen) return;
    if (l.asking_fd > 0 && l.asked_in != gen) close_asking(l);
    if (l.asking_fd <= 0) {
        const int fd = sock::connect_nonblocking(dst, sock::Path::persistent);
        if (fd <= 0) return;  // not served, or its backlog full: asked again later
        l.asking_fd = fd;
        l.asked_in = gen;
    }
    char c = 0;
    int got = -1;
    const ssize_t n = wake::recv_with_fd(l.asking_fd, &c, 1, &got);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 1 && c == wire::kTaken && got > 0 && wake::is_event(got) && sock::set_nonblocking(got) == 0) {
        l.event_fd = got;
        l.receiver = wake::peer_process(l.asking_fd);
        l.generation = gen;
        close_asking(l);
        return;
    }
    close_asking(l);
    if (got >= 0) sock::close_fd(got);
    if (n == 1) l.refused_in = gen;  // a server that hands out no eventfd: not asked again
}

// Whether l's receiver has gone, looked at (a system call) at most once a
// millisecond.
bool gone(RingLink &l) {
    const int64_t now = platform::monotonic_us();
    if (now - l.looked_us < 1000) return false;
    l.looked_us = now;
    return !wake::process_alive(l.receiver);
}

// Claims the next record: its claim index, or false when the ring stayed
// full (until the deadline when wait, otherwise at once) or its receiver
// has gone.  A writer waits for the receiver to move tail on, the default
// budget's attempts at most.
bool claim(Ring *r, uint32_t *index, const notify::Deadline &deadline, bool wait, RingLink &l) {
    int waits = 0;
    for (int tries = 0; tries < 1000; ++tries) {  // head moved by others between look and swap
        uint32_t h = wire::load(&r->head);
        const uint32_t t = wire::load(&r->tail);
        if (h - t < wire::kRingRecords) {
            if (__atomic_compare_exchange_n(&r->head, &h, h + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                *index = h;
                return true;
            }
            continue;
        }
        // A receiver that has gone never makes room: looked at before each
        // wait, at most once a millisecond, so that one that died with its
        // ring full costs a writer one wait.
        if (gone(l)) return false;
        if (!wait || !notify::may_wait(deadline, waits)) return false;
        wire::store(&r->waiters, 1);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (wire::load(&r->tail) == t)
            wake::futex_wait_until(&r->tail, t, notify::wait_end_us(deadline));
        ++waits;
        tries = 0;
    }
    return false;
}

// Fills record index with the newest count queued ranges and publishes it;
// false when the receiver has already skipped the claim (it stayed
// unpublished for its bound), which is then left alone.
bool publish(Ring *r, uint32_t index, int count, int32_t bit_offset, int32_t bit_size) {
    wire::RingRecord &rec = r->records[index % wire::kRingRecords];
    int i = 0;
    for (notify::QueueNode *node = notify::update_queue.queued; node != nullptr && i < count; node = node->next)
        __atomic_store_n(&rec.ids[i++], node->index, __ATOMIC_RELAXED);
    __atomic_store_n(&rec.bit_offset, bit_offset, __ATOMIC_RELAXED);
    __atomic_store_n(&rec.bit_size, bit_size, __ATOMIC_RELAXED);
    __atomic_store_n(&rec.count, static_cast<uint32_t>(count), __ATOMIC_RELAXED);
    if (static_cast<int32_t>(wire::load(&r->tail) - index) > 0) return false;
    wire::store(&rec.seq, index + 1);
    return true;
}

bool try_ring(int dst_protocol, int32_t bit_offset, int32_t bit_size, const notify::Deadline &deadline) {
    using namespace busxchg::notify;
    RingLink &l = links[dst_protocol];
    ProtoMem *mem = proto_mem(dst_protocol);
    if (!wire::ring_served(mem)) {
        if (l.event_fd > 0 || l.asking_fd > 0 || l.refused_in != 0) close_link(l);
        return false;
    }
    Ring *r = wire::ring_of(mem);
    ask_for_event(dst_protocol, l, wire::load(&r->generation));
    if (l.event_fd <= 0) return false;
    // A receiver that has not taken this writer's last record yet is looked
    // at before anything more goes into its ring (gone: at most once a
    // millisecond); one that slept is looked at once it has been woken,
    // below, so that the look does not delay its wake-up.
    if (static_cast<int32_t>(wire::load(&r->tail) - l.last_index) <= 0 && gone(l)) {
        close_link(l);
        return false;
    }
    // After a fall-back the socket road stays in use until the receiver has
    // taken what the ring held then (it clears the word); and nothing goes
    // into the ring before the receiver has read what this writer sent the
    // socket way (writer/behind.h).
    if (l.fell_back) {
        if (wire::load(&r->fallback) != 0) return false;
        l.fell_back = false;
    }
    if (!nothing_behind(dst_protocol, deadline)) return false;

    int count = 0;
    for (QueueNode *node = update_queue.queued; node != nullptr && count < wire::kRingIds; node = node->next) ++count;
    uint32_t index = 0;
    const bool claimed = claim(r, &index, deadline, !l.full_mark, l);
    if (claimed) l.full_mark = false;
    if (!claimed && !wake::process_alive(l.receiver)) {
        close_link(l);
        return false;
    }
    if (!claimed || !publish(r, index, count, bit_offset, bit_size)) {
        l.full_mark = !claimed;
        l.fell_back = true;
        wire::store(&r->fallback, 1);
        return false;
    }
    l.last_index = index;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (wire::load(&r->sleeping) != 0 && __atomic_exchange_n(&r->sleeping, 0u, __ATOMIC_ACQ_REL) != 0) {
        wake::signal_event(l.event_fd);
        // One killed in its wait never takes the record: the event goes the
        // socket way, which finds nobody and counts it as not delivered.
        // The record is left to a ring that nobody serves.
        if (!wake::process_alive(l.receiver)) {
            close_link(l);
            return false;
        }
    }

    health::delivered(dst_protocol, count, 0);
    for (int i = 0; i < count; ++i) sent(dst_protocol, take_queued());
    return true;
}

}  // namespace

namespace busxchg::notify {

bool send_on_ring(int dst_protocol, int32_t bit_offset, int32_t bit_size, const Deadline &deadline) {
    if (dst_protocol < 0 || dst_protocol >= BUSXCHG_MAX_PROTOCOLS) return false;
    return try_ring(dst_protocol, bit_offset, bit_size, deadline);
}

}  // namespace busxchg::notify
