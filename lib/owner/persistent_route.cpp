// The persistent path of a server that opted in: a second listening socket,
// and the connections accepted on it, which live in intercom_pool's slots
// like any other.  The library keeps a descriptor of its own for each of
// them (the slot record's own copy), so a connection that on_readable
// closes before it has ended is not lost: it is offered again in the same
// slot.  Nothing here does anything for a process that did not opt in.
#include <cerrno>

#include "base/error.h"
#include "busxchg.h"
#include "owner/channel.h"
#include "owner/read_ahead.h"
#include "owner/ring.h"
#include "owner/route.h"
#include "owner/slots.h"
#include "owner/socket_access.h"
#include "platform/process.h"
#include "platform/sock.h"
#include "platform/wake.h"
#include "shm/segment.h"
#include "wire/persistent.h"

using namespace busxchg;

namespace {

using namespace busxchg::notify;

// The backlog of the persistent path: Linux lets one connection wait, so a
// writer that finds it taken gets EAGAIN at once and sends the per-message
// way instead of waiting behind a full server.
constexpr int kBacklog = 0;

// The most calls of on_readable that hand on what a connection let go of
// had sent before: far more than its socket can hold.
constexpr int kDrainCalls = 1 << 16;

int listen_fd = 0;                 // 0: none
ProtoMem *advertised_in = nullptr;  // the memory whose announcement is ours
int advertiser = 0;                // the process that made it

void reset() {
    if (listen_fd > 0) sock::close_fd(listen_fd);
    listen_fd = 0;
    // Only the announcement this process made, in the memory it made it
    // in: a forked child serving another protocol leaves its parent's.
    if (advertised_in != nullptr && advertiser == platform::process_id())
        __atomic_store_n(wire::advert_word(advertised_in), 0u, __ATOMIC_RELAXED);
    advertised_in = nullptr;
}

// The shared-memory channel listens here too: its confirmation hands the
// ring's eventfd to the writer, which announces nothing here.
int listen_on_persistent_path(int protocol_index) {
    if (channel_mode == BUSXCHG_CHANNEL_PER_MESSAGE) return 0;
    sock::Address address;
    if (!sock::make_address(protocol_index, &address, sock::Path::persistent)) return fail_with(EINVAL);
    const int fd = sock::open_stream();
    if (fd < 0) return -1;
    if (fd >= FD_SETSIZE) {
        sock::close_fd(fd);
        return fail_with(EMFILE);
    }
    if (listen_on_path(fd, address, kBacklog) != 0) {
        KeepErrno keep;
        sock::close_fd(fd);
        return -1;
    }
    listen_fd = fd;
    ProtoMem *mem = proto_mem(protocol_index);
    if (mem != nullptr && channel_mode == BUSXCHG_CHANNEL_PERSISTENT) {
        __atomic_store_n(wire::advert_word(mem), wire::kAdvertised, __ATOMIC_RELEASE);
        advertised_in = mem;
        advertiser = platform::process_id();
    }
    return 0;
}

// The listening socket only while a slot is free: a connection that finds
// every slot taken waits in the backlog (its writer sends the per-message
// way meanwhile), and a full server waits instead of accepting and closing.
void add_listener(fd_set *set, int *max_fd) {
    if (listen_fd > 0 && free_slot() >= 0) add_to_set(listen_fd, set, max_fd);
}

// Whether slot i's connection has something to hand on: a whole message
// read ahead, or input waiting.
bool pending(int i) { return holds_message(i) || sock::peek(slot(i).own) == sock::Peek::data; }

// Lets slot i's connection go: it was idle for the bound, others wait for
// its slot, or the server is short of descriptors.  After shutting its
// reading side the writer's sends fail, so it sends the per-message way
// from then on; everything it sent before is handed on first, in this
// call, so nothing it already sent is lost or overtaken by what it sends
// next.
void let_go(int i) {
    Slot &s = slot(i);
    sock::shutdown_read(s.own);
    for (int n = 0; n < kDrainCalls && intercom_pool.on_readable != nullptr; ++n) {
        if (slot_fd(i) != s.fd) settle(i);                                // closed too early: offered again
        if (s.kind != SlotKind::persistent || slot_fd(i) != s.fd) break;  // ended, or closed for good
        if (!pending(i)) break;
        intercom_pool.on_readable(&slot_fd(i));
    }
    close_slot(i);
}

// The persistent connection that has held its slot longest, when it has
// held it for its turn (or, short of descriptors, at all); -1 none.
int longest_held(int64_t now, bool any_time) {
    int found = -1;
    int64_t found_ends = 0;
    for (int i = 0; i < kSlots; ++i) {
        const int64_t turn_ends = turn_ends_us(i);
        if (turn_ends == 0 || (!any_time && now < turn_ends)) continue;
        if (found < 0 || turn_ends < found_ends) {
            found = i;
            found_ends = turn_ends;
        }
    }
    return found;
}

// The confirmation byte, with the ring's eventfd when this process serves
// the ring.
ssize_t confirm(int fd) {
    const int event = ring_event_fd();
    return event > 0 ? wake::send_with_fd(fd, &wire::kTaken, 1, event) : sock::send_nowait(fd, &wire::kTaken, 1);
}

// Takes one pending connection into the lowest free slot and confirms it.
// With every slot taken (the per-message route took the last one in this
// call) it stays pending: its writer, which waits for the confirmation
// without sending on it, sends the per-message way meanwhile.
void accept_one(int64_t now) {
    const int i = free_slot();
    if (i < 0) return;
    const int fd = sock::accept_nowait(listen_fd);
    if (fd < 0) return;
    const int own = sock::duplicate(fd);
    // A kept connection costs two descriptors where one of the per-message
    // road costs one: it is taken only while one more is left for that road.
    const int spare = own >= 0 ? sock::duplicate(fd) : -1;
    if (spare >= 0) sock::close_fd(spare);
    if (!fits_set(fd) || spare < 0 || confirm(fd) != 1) {
        sock::close_fd(fd);
        if (own >= 0) sock::close_fd(own);
        return;
    }
    take_into(i, fd, SlotKind::persistent, own, now);
}

// Idle connections are let go, one pending connection is taken.  A server
// whose slots are all taken while a connection waits on the per-message
// path lets the persistent connection go that has held its slot longest,
// once it has had its turn, so that no writer waits for as long as others
// keep sending; one short of descriptors lets it go at once.  (A writer
// keeps its events in order across the roads itself: it sends on a
// confirmed connection only once the server has closed its last
// per-message connection.)
void expire_accept_and_let_go(Turn &turn) {
    if (listen_fd <= 0) return;
    for (int i = 0; i < kSlots; ++i) {
        Slot &s = slot(i);
        if (s.kind != SlotKind::persistent) continue;
        if (ready(s.fd, turn.set)) {
            s.active_us = turn.now_us();
        } else if (turn.now_us() - s.active_us >= idle_bound_us(SlotKind::persistent)) {
            // Something that arrived after the wait is no idleness.
            if (pending(i))
                s.active_us = turn.now_us();
            else
                let_go(i);
        }
    }
    if (ready(listen_fd, turn.set)) accept_one(turn.now_us());
    if (free_slot() >= 0) return;
    const bool waiting = turn.short_of_descriptors ||
                         (ready(intercom_pool.listen_fd, turn.set) && sock::readable_now(intercom_pool.listen_fd));
    if (!waiting) return;
    const int i = longest_held(turn.now_us(), turn.short_of_descriptors);
    if (i >= 0) let_go(i);
}

// The one settle pass of a call: what on_readable let go of too early is
// back in its slot for the next wait.
void settle_all() {
    if (listen_fd <= 0) return;
    for (int i = 0; i < kSlots; ++i) settle(i);
}


}  // namespace

namespace busxchg::notify {

const Route persistent_route{reset, listen_on_persistent_path, add_listener, expire_accept_and_let_go, settle_all};

}  // namespace busxchg::notify
