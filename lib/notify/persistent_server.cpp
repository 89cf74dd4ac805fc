// The persistent path of a server that opted in (see persistent_server.h).
#include "notify/persistent_server.h"

#include <cerrno>

#include "base/error.h"
#include "base/ms_time.h"
#include "busxchg.h"
#include "notify/channel.h"
#include "notify/persistent.h"
#include "notify/receive.h"
#include "platform/stream_link.h"
#include "shm/segment.h"

using namespace busxchg;

namespace {

// The backlog of the persistent path: Linux lets one connection wait, so a
// writer that finds it taken gets EAGAIN at once and sends the per-message
// way instead of waiting behind a full server.
constexpr int kBacklog = 0;

// The most messages handed on from a connection closed for idleness in
// one call; whatever else it holds is read in later calls.
constexpr int kDrainCalls = 64;

// How many calls in a row persistent connections may be held back behind
// the per-message path: enough for every connection its backlog and slots
// can hold to be accepted and read.  Each takes three calls (accepted, its
// message read, its end read), one accepted per call.
constexpr int kMaxDeferredCalls = 3 * (2 * BUSXCHG_INTERCOM_SLOTS + 1);

int listen_fd;              // 0: none
int deferred_calls;         // calls in a row that held persistent connections back
ProtoMem *advertised_in;    // the memory whose advertisement is ours

// A persistent connection in slot i: the library's descriptor and the one
// given to on_readable in intercom_pool.client_fd[i].
struct Held {
    int own;  // 0: none
    int given;
    int32_t active_ms;  // when it was last readable
};
Held held[BUSXCHG_INTERCOM_SLOTS];

bool fits_set(int fd) { return fd > 0 && fd < FD_SETSIZE; }

bool ready(int fd, fd_set *set) { return fits_set(fd) && FD_ISSET(fd, set); }

int *first_free_slot() {
    for (int &slot : intercom_pool.client_fd)
        if (slot <= 0) return &slot;
    return nullptr;
}

void release(Held &h) {
    if (h.own > 0) sock::close_fd(h.own);
    h = Held{};
}

// Closes the connection of slot i entirely, freeing the slot.
void close_held(int i) {
    Held &h = held[i];
    int &slot = intercom_pool.client_fd[i];
    if (h.own > 0 && slot == h.given) {  // not closed while its messages were handed on
        notify::forget_partial(slot);
        sock::close_fd(slot);
        slot = 0;
    }
    release(h);
}

// on_readable has closed the descriptor of slot i (or put another one
// there): a connection that has not ended is offered again in the slot.
void settle(int i) {
    Held &h = held[i];
    int &slot = intercom_pool.client_fd[i];
    if (h.own <= 0 || slot == h.given) return;
    const sock::Peek p = sock::peek(h.own);
    if (slot > 0 || intercom_pool.on_readable == nullptr || p == sock::Peek::ended || p == sock::Peek::failed) {
        release(h);
        return;
    }
    const int fd = sock::duplicate(h.own);
    if (!fits_set(fd)) {
        if (fd >= 0) sock::close_fd(fd);
        release(h);
        return;
    }
    h.given = fd;
    slot = fd;
}

// Slot i has been idle for the bound.  After shutting its reading side the
// writer's sends fail, so it sends the per-message way from then on; what it
// sent before is handed on first, so nothing it already sent is lost or
// overtaken by what it sends next.
void close_idle(int i) {
    Held &h = held[i];
    sock::shutdown_read(h.own);
    int &slot = intercom_pool.client_fd[i];
    for (int n = 0; n < kDrainCalls && intercom_pool.on_readable != nullptr; ++n) {
        if (h.own > 0 && slot != h.given) settle(i);  // closed too early: offered again
        if (h.own <= 0 || slot != h.given) break;      // ended, or closed for good
        if (sock::peek(h.own) != sock::Peek::data) break;
        intercom_pool.on_readable(&slot);
    }
    close_held(i);
}

bool is_held(int fd) {
    for (const Held &h : held)
        if (h.own > 0 && h.given == fd) return true;
    return false;
}

// A writer sends on its persistent connection only after it sent what went
// the per-message way, but those connections may still wait to be accepted
// or read.  So while the per-message path has a connection waiting or one
// readable, the persistent connections are left out of this call (taken
// out of the set), and their messages follow in a later call.  Bounded, so
// that a stream of connections from other writers cannot hold them back
// for good.
void defer_behind_per_message(fd_set *set) {
    // Only while the per-message path can move: with every slot taken and
    // none of them readable, holding back would only stall both.
    bool readable = false;
    bool free_slot = false;
    for (int fd : intercom_pool.client_fd) {
        free_slot = free_slot || fd <= 0;
        readable = readable || (ready(fd, set) && !is_held(fd));
    }
    const bool per_message_waiting = readable || (free_slot && ready(intercom_pool.listen_fd, set));
    if (!per_message_waiting || deferred_calls >= kMaxDeferredCalls) {
        deferred_calls = 0;
        return;
    }
    ++deferred_calls;
    for (const Held &h : held)
        if (h.own > 0 && fits_set(h.given)) FD_CLR(h.given, set);
}

// Takes one pending connection into the lowest free slot and confirms it.
// With every slot taken it is closed at once: nothing was sent on it yet
// (its writer waits for the confirmation), so its writer loses nothing and
// sends the per-message way, and the wait loop neither spins on a ready
// listening socket nor sleeps through the idle bound of the connections
// that hold the slots.
void accept_one(int32_t now) {
    int *slot = first_free_slot();
    const int fd = sock::accept_nowait(listen_fd);
    if (fd < 0) return;
    if (slot == nullptr) {
        sock::close_fd(fd);
        return;
    }
    const int own = sock::duplicate(fd);
    if (!fits_set(fd) || own < 0 || sock::send_nowait(fd, &notify::kTaken, 1) != 1) {
        sock::close_fd(fd);
        if (own >= 0) sock::close_fd(own);
        return;
    }
    notify::forget_partial(fd);
    *slot = fd;
    held[slot - intercom_pool.client_fd] = Held{own, fd, now};
}

}  // namespace

namespace busxchg::notify {

void persistent_reset() {
    if (listen_fd > 0) sock::close_fd(listen_fd);
    listen_fd = 0;
    for (Held &h : held) release(h);
    if (advertised_in != nullptr) __atomic_store_n(advert_word(advertised_in), 0u, __ATOMIC_RELAXED);
    advertised_in = nullptr;
}

int persistent_listen(int protocol_index) {
    if (channel_mode != BUSXCHG_CHANNEL_PERSISTENT) return 0;
    sock::Address address;
    if (!sock::make_persistent_address(protocol_index, &address)) return fail_with(EINVAL);
    int fd = sock::open_stream();
    if (fd < 0) return -1;
    if (fd >= FD_SETSIZE) {
        sock::close_fd(fd);
        return fail_with(EMFILE);
    }
    {
        KeepErrno keep;
        sock::remove_path(address);
    }
    if (sock::set_nonblocking(fd) != 0 || sock::bind_to(fd, address) != 0 || sock::listen_on(fd, kBacklog) != 0) {
        KeepErrno keep;
        sock::close_fd(fd);
        return -1;
    }
    listen_fd = fd;
    if (ProtoMem *mem = proto_mem(protocol_index)) {
        __atomic_store_n(advert_word(mem), kAdvertised, __ATOMIC_RELEASE);
        advertised_in = mem;
    }
    return 0;
}

bool persistent_listening() { return listen_fd > 0; }

void persistent_setup(fd_set *set, int *max_fd) {
    if (listen_fd <= 0) return;
    FD_SET(listen_fd, set);
    if (listen_fd > *max_fd) *max_fd = listen_fd;
}

void persistent_check(fd_set *set) {
    if (listen_fd <= 0) return;
    persistent_settle();
    const int32_t now = sys_clock_ms();
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        Held &h = held[i];
        if (h.own <= 0) continue;
        if (ready(h.given, set)) {
            h.active_ms = now;
        } else if (ms::since(now, h.active_ms) >= BUSXCHG_PERSISTENT_IDLE_MS) {
            // Something that arrived after the wait is no idleness.
            if (sock::peek(h.own) == sock::Peek::data)
                h.active_ms = now;
            else
                close_idle(i);
        }
    }
    if (ready(listen_fd, set)) accept_one(now);
    defer_behind_per_message(set);
}

void persistent_settle() {
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) settle(i);
}

void persistent_forget(int fd) {
    if (fd <= 0) return;
    for (Held &h : held)
        if (h.own > 0 && h.given == fd) release(h);
}

}  // namespace busxchg::notify
