// A damaged or hostile peer: another local process scribbles over a
// protocol memory or holds connections to a protocol's socket.  The owner
// and the writers never die, never freeze their wait loop, and one call
// costs no more than the worst a sound memory can ask for.
#include <malloc.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "load_fixture.h"
#include "shm/segment.h"

using namespace bxtest;
using namespace bxload;
namespace seg = busxchg::seg;

namespace {

// CPU time of this thread: what a call costs, which a loaded machine
// stretches in wall time but not here.
int64_t cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

constexpr int kOwner = 1;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainHeap = false;
#else
constexpr bool kPlainHeap = true;
#endif
#else
constexpr bool kPlainHeap = true;
#endif

size_t heap_in_use() { return mallinfo2().uordblks; }

// ---- a scribbler racing registration and unregistration ----------------

TEST(Hostile, OwnerSurvivesAScribblerRacingItsRegistrations) {
    system_up(2);
    const int seconds = std::min(load_seconds(3), 10);
    Pipe ready;
    Child owner = spawn([&] {
        if (protoMemInit(kOwner) != 0) return 10;
        ready.signal();
        const int64_t end = mono_ms() + seconds * 1000;
        uint8_t buf[16] = {};
        for (int round = 0; mono_ms() < end; ++round) {
            for (int k = 0; k < 8; ++k) {
                register_mem_out(k, (round * 7 + k * 13) % 4000, 16, 2, buf, 1, k % 2 ? 100 : 0, k);
                register_mem_in(k, k, 4);
            }
            for (int k = 0; k < 8; ++k) unregister_mem_out(k);
            // The scribbler can close the list into a cycle: the walk goes
            // as far as a sound list can.
            MemRange *r = get_output_range(kOwner);
            for (int n = 0; r != nullptr && n < BUSXCHG_MAX_RANGES; ++n) r = protoNextMemRange(r);
            protoGetMemRange(round % 4096);
            if (round % 64 == 0) _proto_mem_init(kOwner, mem_of(kOwner));  // room again
        }
        return 0;
    });
    ChildGroup group;
    group.add(owner);
    ASSERT_EQ(ready.wait(), 'r');
    Child scribbler = spawn([&] {
        ProtoMem *mem = mem_of(kOwner);
        const uint32_t bad[] = {1, 0x13214 + 4, 0xffffffffu, 0x3b218 + 3, 0x13214 + 40 * 4096, 0x80000000u};
        for (uint32_t i = 0;; ++i) {
            const uint32_t b = bad[i % 6];
            // A valid and an invalid link in turn, on every head and on links
            // of the pools' first elements.
            auto *heads = reinterpret_cast<volatile uint32_t *>(&mem->free_range_head);
            *heads = i % 2 ? b : seg::range_off(static_cast<int>(i % 4096));
            auto *nodes = reinterpret_cast<volatile uint32_t *>(&mem->free_link_head);
            *nodes = i % 3 ? b : seg::node_off(static_cast<int>(i % 8192));
            reinterpret_cast<volatile uint32_t *>(&mem->out_range_head)[0] = i % 5 ? 0 : b;
            reinterpret_cast<volatile uint32_t *>(&mem->range_pool[i % 16].link)[0] = i % 2 ? b : 0;
            reinterpret_cast<volatile uint32_t *>(&mem->node_pool[i % 32].next)[0] = i % 2 ? b : 0;
            reinterpret_cast<volatile uint32_t *>(&mem->out_ctl[i % 4096].range_list)[0] = i % 2 ? b : 0;
        }
        return 0;
    });
    group.add(scribbler);
    int status = wait_child(owner, (seconds + 30) * 1000);
    kill_child(scribbler, SIGKILL);
    wait_child(scribbler);
    EXPECT_EQ(status, 0) << "the owner " << status_text(status);
}

// ---- marking over a damaged destination memory ----------------------------

int connect_to(int protocol) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, BUSXCHG_SOCKET_PATH_FMT, protocol);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A destination server that reads and drops every event, counting the ids.
// A fence (an event of the one id 4095, which no test range has) is read
// only after every connection accepted before it, so it tells the test that
// the server has read everything sent before.
struct Drain {
    std::atomic<long> ids{0};
    int fence_fd = -1;  // written once per fence read
};
Drain *g_drain = nullptr;
constexpr int32_t kFenceId = 4095;

void drain_event(int *slot) {
    IntercomRangeEvent ev;
    int n = intercom_recv_range_event(slot, &ev);
    if (n == 1 && ev.range_ids[0] == kFenceId) {
        char c = 'f';
        if (write(g_drain->fence_fd, &c, 1) != 1) std::abort();
    } else if (n > 0) {
        g_drain->ids += n;
    }
}

class Marking : public testing::Test {
protected:
    void SetUp() override {
        clock_use_real(true);
        system_up(2);
        load_table({{1, 0, 0, kOwner, 0, BUSXCHG_OUT_MEM_SIZE}});
        drain = shared_new<Drain>();
        g_drain = drain;
        ASSERT_EQ(pipe(fence_pipe), 0);
        drain->fence_fd = fence_pipe[1];
        Pipe up;
        server = spawn([&] {
            if (intercom_svr_init(kOwner, drain_event) != 0) return 10;
            up.signal();
            for (;;) bxload::serve_once(1000);
        });
        group.add(server);
        ASSERT_EQ(up.wait(), 'r');
        ASSERT_EQ(protoMemInit(0), 0);
        dst = mem_of(kOwner);
    }
    void TearDown() override {
        kill_child(server, SIGKILL);
        wait_child(server);
        clock_use_real(false);
        shared_delete(drain);
        close(fence_pipe[0]);
        close(fence_pipe[1]);
    }

    // The ids the server has read of everything sent so far.
    long ids_read() {
        std::vector<uint8_t> m(BUSXCHG_EVENT_HDR_SIZE + 4, 0);
        m[2] = 0x04;
        m[3] = 0x80;
        m[20] = 16;
        m[30] = 1;
        m[34] = kFenceId & 0xff;
        m[35] = kFenceId >> 8;
        int fd = connect_to(kOwner);
        EXPECT_GT(fd, 0);
        EXPECT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        close(fd);
        pollfd p{fence_pipe[0], POLLIN, 0};
        char c = 0;
        EXPECT_EQ(poll(&p, 1, 20000), 1) << "the server did not read the fence";
        EXPECT_EQ(read(fence_pipe[0], &c, 1), 1);
        return drain->ids;
    }

    // Descriptor k as the owner would have registered it, already reported once.
    void range(int k, int mode, int start, int end) {
        MemRange &r = dst->range_pool[k];
        r.start = start;
        r.end = end;
        r.notify_mode = mode;
        r.state = BUSXCHG_STATE_HIT;
        r.last_notify_ms = 0;
    }

    // Every output byte changes, so mode 4 queues at every visit.
    int64_t timed_write() {
        static uint8_t value = 0;
        std::vector<uint8_t> data(BUSXCHG_OUT_MEM_SIZE, ++value);
        const int64_t t0 = cpu_us();
        EXPECT_EQ(inputMemWrite(0, BUSXCHG_OUT_MEM_SIZE, data.data()), 0);
        return cpu_us() - t0;
    }

    // The worst a sound memory asks of one write: every node in use, every
    // range of mode 4, so each written byte queues each of its ranges.
    int64_t worst_sound_write() {
        _proto_mem_init(kOwner, dst);
        range(0, BUSXCHG_NOTIFY_PERIODIC, 0, 4095);
        range(1, BUSXCHG_NOTIFY_PERIODIC, 0, 4095);
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
            dst->node_pool[2 * n] = {seg::range_off(0), seg::node_off(2 * n + 1)};
            dst->node_pool[2 * n + 1] = {seg::range_off(1), 0};
            dst->out_ctl[n].range_list = seg::node_off(2 * n);
        }
        timed_write();  // the queue's nodes are allocated once
        return timed_write();
    }

    ProtoMem *dst = nullptr;
    Drain *drain = nullptr;
    int fence_pipe[2] = {-1, -1};
    Child server;
    ChildGroup group;
};

TEST_F(Marking, ScribbledListsCostNoMoreThanTheWorstSoundWrite) {
    const int64_t sound_us = worst_sound_write();
    const size_t heap_sound = heap_in_use();
    const struct {
        const char *name;
        int mode;
        bool self_linked;
    } cases[] = {
        {"every byte on one chain of all 8192 nodes, ranges reported once", 0, false},
        {"every byte on one node that links to itself", BUSXCHG_NOTIFY_PERIODIC, true},
        {"every byte on one chain of all 8192 nodes of one mode-4 range", BUSXCHG_NOTIFY_PERIODIC, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _proto_mem_init(kOwner, dst);
        for (int k = 0; k < 16; ++k) range(k, c.mode, 0, 4095);
        for (int j = 0; j < BUSXCHG_MAX_NODES; ++j)
            dst->node_pool[j] = {seg::range_off(j % 16),
                                 c.self_linked ? seg::node_off(j) : (j + 1 < BUSXCHG_MAX_NODES ? seg::node_off(j + 1) : 0)};
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) dst->out_ctl[n].range_list = seg::node_off(0);
        const long ids_before = ids_read();
        const int64_t took = timed_write();
        EXPECT_LE(took, 2 * sound_us + 200000) << "sound " << sound_us << " us";
        if (kPlainHeap) {
            EXPECT_LE(heap_in_use(), heap_sound + 64 * 1024);
        }
        // Never more ids than one node pool.
        EXPECT_LE(ids_read() - ids_before, BUSXCHG_MAX_NODES);
    }
}

TEST_F(Marking, AFullTableOverScribbledListsIsNotHeldForSeconds) {
    std::vector<ProtoExchgEntry> entries;
    // Every entry holds the start of the write, each onto 4 bytes of its own.
    for (int i = 0; i < BUSXCHG_MAX_ENTRIES; ++i) entries.push_back({i, 0, 0, kOwner, 4 * i, 4});
    load_table(entries);
    for (int k = 0; k < 16; ++k) range(k, 0, 0, 4095);
    for (int j = 0; j < BUSXCHG_MAX_NODES; ++j)
        dst->node_pool[j] = {seg::range_off(j % 16), j + 1 < BUSXCHG_MAX_NODES ? seg::node_off(j + 1) : 0};
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) dst->out_ctl[n].range_list = seg::node_off(0);
    EXPECT_LT(timed_write(), 5000000);
}

// ---- unregistration over a damaged memory --------------------------------

TEST(HostileRegistry, UnregisterOverScribbledListsIsBoundedByThePools) {
    system_up(2);
    ASSERT_EQ(protoMemInit(kOwner), 0);
    ProtoMem *mem = mem_of(kOwner);
    // Sound: two ranges over every byte, all nodes in use.
    ASSERT_EQ(register_mem_out(7, 0, 4096, 2, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(register_mem_out(7, 0, 4096, 2, nullptr, 0, 0, 0), 0);
    int64_t t0 = cpu_us();
    unregister_mem_out(7);
    const int64_t sound_us = cpu_us() - t0;
    EXPECT_EQ(get_output_range(kOwner), nullptr);

    // 4096 descriptors of one key over every byte, every byte on one chain
    // of all 8192 nodes.
    _proto_mem_init(kOwner, mem);
    for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) {
        MemRange &r = mem->range_pool[k];
        r.start = 0;
        r.end = 4095;
        r.owner_key = 7;
        r.link = k + 1 < BUSXCHG_MAX_RANGES ? seg::range_off(k + 1) : 0;
    }
    mem->out_range_head = seg::range_off(0);
    mem->free_range_head = 0;
    for (int j = 0; j < BUSXCHG_MAX_NODES; ++j)
        mem->node_pool[j] = {seg::range_off(4095), j + 1 < BUSXCHG_MAX_NODES ? seg::node_off(j + 1) : 0};
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) mem->out_ctl[n].range_list = seg::node_off(0);
    mem->free_link_head = 0;
    t0 = cpu_us();
    unregister_mem_out(7);
    const int64_t took = cpu_us() - t0;
    EXPECT_LE(took, 2 * sound_us + 100000) << "sound " << sound_us << " us";
    EXPECT_EQ(get_output_range(kOwner), nullptr);
}

// ---- connections that hold a partial message -----------------------------

std::atomic<int> g_got_events{0};
void count_event(int *slot) {
    IntercomRangeEvent ev;
    if (intercom_recv_range_event(slot, &ev) > 0) ++g_got_events;
}

class HeldConnections : public testing::Test {
protected:
    void SetUp() override {
        clock_use_real(true);
        system_up(2);
        load_table({{1, 0, 0, kOwner, 0, 8}});
        ASSERT_EQ(protoMemInit(kOwner), 0);
        ASSERT_EQ(register_mem_out(1, 0, 8, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
        ASSERT_EQ(intercom_svr_init(kOwner, count_event), 0);
        g_got_events = 0;
    }
    void TearDown() override { clock_use_real(false); }

    // Serves until an event has come; the longest turn of the loop and the
    // time it took, in ms.  -1 for the time when none came within timeout_ms.
    void serve_for_event(int timeout_ms, int64_t *longest_turn_ms, int64_t *took_ms) {
        const int64_t t0 = mono_ms();
        *longest_turn_ms = 0;
        *took_ms = -1;
        while (mono_ms() - t0 < timeout_ms) {
            const int64_t turn = mono_ms();
            bxload::serve_once(20);
            *longest_turn_ms = std::max(*longest_turn_ms, mono_ms() - turn - 20);
            if (g_got_events > 0) {
                *took_ms = mono_ms() - t0;
                return;
            }
        }
    }

    // A writer process writes once into the owner's range.
    Child genuine_writer() {
        return spawn([] {
            if (protoMemInit(0) != 0) return 10;
            const uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            return inputMemWrite(0, 8, v) == 0 ? 0 : 11;
        });
    }
};

TEST_F(HeldConnections, AHeldPartialMessageHoldsNeitherTheLoopNorAGenuineWriter) {
    const struct {
        const char *name;
        size_t bytes;
    } cases[] = {{"10 bytes of a header", 10}, {"a header announcing 256 ids and 100 of them", 34 + 400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_got_events = 0;
        std::vector<uint8_t> msg(BUSXCHG_EVENT_MAX_SIZE, 0);
        msg[2] = 0x04;
        msg[3] = 0x80;
        msg[20] = static_cast<uint8_t>((12 + 4 * 256) & 0xff);
        msg[21] = static_cast<uint8_t>((12 + 4 * 256) >> 8);
        msg[31] = 1;  // count 256
        int held = connect_to(kOwner);
        ASSERT_GT(held, 0);
        ASSERT_EQ(write(held, msg.data(), c.bytes), static_cast<ssize_t>(c.bytes));
        for (int i = 0; i < 3; ++i) bxload::serve_once(10);  // accepted and read in part
        Child writer = genuine_writer();
        int64_t longest = 0, took = 0;
        serve_for_event(5000, &longest, &took);
        EXPECT_EQ(wait_child(writer), 0);
        EXPECT_GE(took, 0) << "the genuine event never came";
        // A loop held by the partial message would get nothing until the
        // held connection ends (after this serve) or is dropped at the
        // incomplete bound; a sound one takes milliseconds, far below these
        // margins, which load does not reach.
        EXPECT_LT(took, BUSXCHG_RECV_INCOMPLETE_MS);
        EXPECT_LT(longest, BUSXCHG_RECV_INCOMPLETE_MS / 2);
        close(held);
        ASSERT_TRUE(serve_until_drained(3000));
    }
}

TEST_F(HeldConnections, EightHalfOpenConnectionsAreClosedAfterTheBound) {
    std::vector<int> held;
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        int fd = connect_to(kOwner);
        ASSERT_GT(fd, 0);
        const uint8_t part[10] = {0, 0, 0x04, 0x80};
        ASSERT_EQ(write(fd, part, sizeof part), 10);
        held.push_back(fd);
        bxload::serve_once(10);
    }
    for (int i = 0; i < 4; ++i) bxload::serve_once(10);
    for (int slot : intercom_pool.client_fd) EXPECT_GT(slot, 0);  // every slot taken
    Child writer = genuine_writer();
    int64_t longest = 0, took = 0;
    serve_for_event(10000, &longest, &took);
    EXPECT_EQ(wait_child(writer), 0);
    EXPECT_GE(took, 0) << "the genuine event never came";
    EXPECT_LT(took, BUSXCHG_RECV_INCOMPLETE_MS + 1000);
    EXPECT_LT(longest, BUSXCHG_RECV_INCOMPLETE_MS / 2);  // a held turn lasts until a connection ends
    // The held ones are closed by the server, each once its own bound has
    // passed (they were connected one turn of the loop apart).  They send
    // nothing more, so the loop's turns end by time-out, after which a
    // protocol process calls intercom_svr_chk_fd all the same.
    const int64_t t0 = mono_ms();
    for (int fd : held) {
        char b;
        ssize_t n;
        while ((n = recv(fd, &b, 1, MSG_DONTWAIT)) < 0 && errno == EAGAIN && mono_ms() - t0 < 3000) {
            fd_set none;
            FD_ZERO(&none);
            if (bxload::serve_once(10) == 0) intercom_svr_chk_fd(&none);
        }
        EXPECT_EQ(n, 0) << "a held connection was left open";
        close(fd);
    }
}

}  // namespace
