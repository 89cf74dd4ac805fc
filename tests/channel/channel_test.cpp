// A writer into receivers on both roads: the same ids in the same order,
// whether the receiver opted in or not, closes too early, dies and comes
// back, or has every slot taken.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "channel_fixture.h"
#include "wire/persistent.h"
#include "wire/ring.h"
#include "platform/clock.h"
#include "platform/sock.h"
#include "shm/segment.h"

using namespace bxchan;

namespace bxchan {

namespace {

Log *g_log;
int g_signal_fd = -1;
Reader g_reader;

void log_event(int *slot) {
    IntercomRangeEvent ev;
    const int n = intercom_recv_range_event(slot, &ev);
    if (n > 0) {
        for (int i = 0; i < n && g_log->count < kMaxLog; ++i) {
            const MemRange *r = protoGetMemRange(ev.range_ids[i]);
            g_log->starts[g_log->count] = r != nullptr ? r->start : -1;
            __atomic_add_fetch(&g_log->count, 1, __ATOMIC_RELEASE);
            char c = 'e';
            if (write(g_signal_fd, &c, 1) != 1) _exit(9);
        }
        if (g_reader == Reader::closes_after_each && *slot > 0) {
            close(*slot);
            *slot = 0;
        }
        return;
    }
    if (n == 0) __atomic_add_fetch(&g_log->ends, 1, __ATOMIC_RELAXED);
    if (n < 0 && errno != EAGAIN) __atomic_add_fetch(&g_log->bad, 1, __ATOMIC_RELAXED);
}

int receiver_main(const ReceiverOptions &o, bxtest::Pipe &ready) {
    if (o.by_env) setenv("BUSXCHG_CHANNEL", o.ring ? "shared-memory" : o.persistent ? "persistent" : "per-message", 1);
    else if (o.ring && busxchg_set_channel(BUSXCHG_CHANNEL_SHARED_MEMORY) != 0) return 2;
    else if (o.persistent && busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT) != 0) return 2;
    if (protoMemInit(o.protocol) != 0 || intercom_svr_init(o.protocol, log_event) != 0) return 3;
    for (int i = 0; i < o.ranges; ++i)
        if (register_mem_out(1, i, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0) return 4;
    register_mem_done();
    if (o.few_descriptors) {
        // Room for the descriptors open now, one per slot and the server's
        // wake-up timer: all the per-message road ever needs.
        const int lowest_free = fcntl(g_signal_fd, F_DUPFD, 0);
        if (lowest_free < 0) return 5;
        close(lowest_free);
        const rlimit limit{static_cast<rlim_t>(lowest_free + BUSXCHG_INTERCOM_SLOTS + 1),
                           static_cast<rlim_t>(lowest_free + BUSXCHG_INTERCOM_SLOTS + 1)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 6;
    }
    ready.signal('r');
    while (!__atomic_load_n(&g_log->quit, __ATOMIC_ACQUIRE)) bxtest::serve_once(20);
    // Whatever is still readable (the ends of connections) before it stops.
    for (int i = 0; i < 1000 && bxtest::serve_once(0) > 0; ++i) {
    }
    return 0;
}

}  // namespace

Receiver start_receiver(const ReceiverOptions &o) {
    Receiver r;
    r.log = shared_log();
    int p[2];
    if (r.log == MAP_FAILED || pipe(p) != 0) return r;
    bxtest::Pipe ready;
    r.child = bxtest::spawn([&] {
        close(p[0]);
        g_log = r.log;
        g_signal_fd = p[1];
        g_reader = o.reader;
        return receiver_main(o, ready);
    });
    close(p[1]);
    r.signals = p[0];
    if (ready.wait() != 'r') {
        bxtest::kill_child(r.child, SIGKILL);
        bxtest::wait_child(r.child);
        r.child.pid = -1;
    }
    return r;
}

void load_table_to(const std::vector<int> &destinations, int ranges) {
    std::vector<ProtoExchgEntry> entries;
    for (int d : destinations) entries.push_back({0x10 + d, kWriter, 0, d, 0, ranges});
    bxtest::load_table(entries);
}

void write_event(int k) {
    const uint8_t v = static_cast<uint8_t>(k / kRanges + 1);
    ASSERT_EQ(inputMemWrite(k % kRanges, 1, &v), 0);
}

bool wait_count(Receiver &r, int n, int timeout_ms) {
    while (__atomic_load_n(&r.log->count, __ATOMIC_ACQUIRE) < n) {
        pollfd pfd{r.signals, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1) return false;
        char buf[256];
        if (read(r.signals, buf, sizeof buf) <= 0) return __atomic_load_n(&r.log->count, __ATOMIC_ACQUIRE) >= n;
    }
    return true;
}

std::vector<int32_t> expected(int first, int n) {
    std::vector<int32_t> v;
    for (int k = first; k < first + n; ++k) v.push_back(k % kRanges);
    return v;
}

std::vector<int32_t> logged(const Log *log) { return std::vector<int32_t>(log->starts, log->starts + log->count); }

int stop_receiver(Receiver &r) {
    __atomic_store_n(&r.log->quit, 1, __ATOMIC_RELEASE);
    const int status = bxtest::wait_child(r.child);
    if (r.signals >= 0) close(r.signals);
    r.signals = -1;
    return status;
}

}  // namespace bxchan

namespace {

constexpr int kEvents = 600;

// Index of the first entry where the two differ (a shorter one differs
// where it ends), or -1: a readable result for long sequences.
long first_mismatch(const std::vector<int32_t> &got, const std::vector<int32_t> &want) {
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        if (got[i] != want[i]) {
            std::string around;
            for (size_t j = i >= 3 ? i - 3 : 0; j < i + 4 && j < got.size(); ++j) around += std::to_string(got[j]) + " ";
            ADD_FAILURE() << "at " << i << " got " << got[i] << " want " << want[i] << ": " << around;
            return static_cast<long>(i);
        }
    return got.size() == want.size() ? -1 : static_cast<long>(std::min(got.size(), want.size()));
}

bool path_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The test process: the system, and protocol kWriter attached.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::system_up(3);
        ASSERT_EQ(protoMemInit(kWriter), 0);
    }
};

struct RoadCase {
    const char *name;
    ReceiverOptions options;
    bool persistent_path;  // the second path exists and is used
};

void PrintTo(const RoadCase &c, std::ostream *os) { *os << c.name; }

const RoadCase kRoads[] = {
    {"per-message (default)", {1, false, false, Reader::helper}, false},
    {"per-message by BUSXCHG_CHANNEL", {1, false, true, Reader::helper}, false},
    {"persistent by busxchg_set_channel", {1, true, false, Reader::helper}, true},
    {"persistent by BUSXCHG_CHANNEL", {1, true, true, Reader::helper}, true},
    {"persistent, reader closes after each message", {1, true, false, Reader::closes_after_each}, true},
    {"shared memory by busxchg_set_channel", {1, false, false, Reader::helper, true}, true},
    {"shared memory by BUSXCHG_CHANNEL", {1, false, true, Reader::helper, true}, true},
    {"shared memory, reader closes after each message", {1, false, false, Reader::closes_after_each, true}, true},
};

class Roads : public Channel, public ::testing::WithParamInterface<RoadCase> {};

// Back-to-back writes: every id arrives once, in the order written, and
// the writer's delivery counters count every event, whatever road it took.
// On the persistent road only the first few go a connection of their own.
TEST_P(Roads, SameIdsInTheSameOrderAndEveryEventCounted) {
    const RoadCase &c = GetParam();
    load_table_to({1});
    Receiver r = start_receiver(c.options);
    ASSERT_GT(r.child.pid, 0) << "the receiver did not come up";
    EXPECT_EQ(path_exists("/var/tmp/ipc_socket.1.p"), c.persistent_path);
    EXPECT_EQ(busxchg::wire::advertised(busxchg::proto_mem(1)), c.persistent_path && !c.options.ring);
    EXPECT_EQ(busxchg::wire::ring_served(busxchg::proto_mem(1)), c.options.ring);

    for (int k = 0; k < kEvents; ++k) write_event(k);
    ASSERT_TRUE(wait_count(r, kEvents)) << "got " << r.log->count;
    EXPECT_EQ(first_mismatch(logged(r.log), expected(0, kEvents)), -1);
    EXPECT_EQ(r.log->bad, 0);
    BusxchgDelivery d{};
    ASSERT_EQ(busxchg_get_delivery(1, &d), 0);
    EXPECT_EQ(d.events_sent, static_cast<uint64_t>(kEvents)) << "every event the receiver got, counted once";
    EXPECT_EQ(d.ids_sent, static_cast<uint64_t>(kEvents));
    EXPECT_EQ(d.ids_dropped, 0u);
    EXPECT_EQ(stop_receiver(r), 0);
    const int connections_ended = r.log->ends;
    if (c.persistent_path)
        EXPECT_LT(connections_ended, kEvents / 2) << "the persistent connection was hardly used";
    else
        EXPECT_EQ(connections_ended, kEvents);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Roads, ::testing::ValuesIn(kRoads));

// A receiver that has stopped (SIGSTOP), on each road, and a writer with
// a 10 ms periodic signal that interrupts its waits: the write that finds
// the receiver's connection, ring or backlog full waits the chosen budget once,
// whether the persistent connection filled and it fell back to the
// per-message road or not, never longer because of the signals.
volatile sig_atomic_t g_alarms = 0;
void on_alarm(int) { g_alarms = g_alarms + 1; }

struct StoppedCase {
    const char *name;
    bool persistent;
    bool ring;
};

void PrintTo(const StoppedCase &c, std::ostream *os) { *os << c.name; }

const StoppedCase kStopped[] = {
    {"per-message road", false, false}, {"persistent road", true, false}, {"shared-memory road", false, true}};

class StoppedReceiver : public Channel, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedReceiver, ASignalledWriterIsBackWithinOneBudget) {
    constexpr int kBudgetMs = 300;
    load_table_to({1});
    Receiver r = start_receiver({1, GetParam().persistent, false, Reader::helper, GetParam().ring});
    ASSERT_GT(r.child.pid, 0);
    // The first events arrive one by one, on the persistent connection (or
    // through the ring) once it is taken: then no more connections end.
    for (int k = 0; k < 20; ++k) {
        write_event(k);
        ASSERT_TRUE(wait_count(r, k + 1));
    }
    if (GetParam().persistent || GetParam().ring) {
        EXPECT_LT(r.log->ends, 10) << "the opt-in channel was not taken";
    }
    ASSERT_EQ(busxchg_set_connect_budget_ms(kBudgetMs), 0);
    attempt_wait_us = 50000;  // the library's own wait per attempt
    ASSERT_EQ(kill(r.child.pid, SIGSTOP), 0);

    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);  // without SA_RESTART: every wait is interrupted
    itimerval every{{0, 10000}, {0, 10000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    // Writes until one is held: the receiver's connection or backlog is full.
    long held_ms = 0;
    bxtest::capture_stdout([&] {  // the writer's messages of a dropped event, if any
        for (int k = 20; k < 200000 && held_ms < kBudgetMs / 2; ++k) {
            const int64_t t0 = busxchg::platform::kernel_monotonic_ns();
            const uint8_t v = static_cast<uint8_t>(k / kRanges + 1);
            inputMemWrite(k % kRanges, 1, &v);
            held_ms = static_cast<long>((busxchg::platform::kernel_monotonic_ns() - t0) / 1000000);
        }
    });
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(held_ms, kBudgetMs - 10) << "the write gave up before its budget";
    EXPECT_LT(held_ms, 5 * kBudgetMs) << "one budget, not stretched by the signals or by a second road";
    EXPECT_GT(g_alarms, 10) << "the signals came";
    ASSERT_EQ(kill(r.child.pid, SIGCONT), 0);
    EXPECT_EQ(stop_receiver(r), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, StoppedReceiver, ::testing::ValuesIn(kStopped));

// One writer, one write into two receivers, one opted in, one not: each
// gets every event, in order.
TEST_F(Channel, OneWriterIntoAReceiverThatOptedInAndOneThatDidNot) {
    load_table_to({1, 2});
    Receiver in = start_receiver({1, true, false, Reader::helper});
    Receiver out = start_receiver({2, false, false, Reader::helper});
    ASSERT_GT(in.child.pid, 0);
    ASSERT_GT(out.child.pid, 0);
    for (int k = 0; k < kEvents; ++k) write_event(k);
    ASSERT_TRUE(wait_count(in, kEvents)) << "got " << in.log->count;
    ASSERT_TRUE(wait_count(out, kEvents)) << "got " << out.log->count;
    EXPECT_EQ(first_mismatch(logged(in.log), expected(0, kEvents)), -1);
    EXPECT_EQ(first_mismatch(logged(out.log), expected(0, kEvents)), -1);
    EXPECT_FALSE(path_exists("/var/tmp/ipc_socket.2.p"));
    EXPECT_EQ(stop_receiver(in), 0);
    EXPECT_EQ(stop_receiver(out), 0);
    EXPECT_LT(in.log->ends, kEvents / 2);
    EXPECT_EQ(out.log->ends, kEvents);
}

struct RestartCase {
    const char *name;
    int writes_while_down;
    bool ring;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class Restart : public Channel, public ::testing::WithParamInterface<RestartCase> {};

// The writer keeps its connection to a receiver that is killed: the
// writes while it is down are lost as on the per-message road, and from the
// first write after its restart every event arrives again.
TEST_P(Restart, EventsArriveAgainFromTheFirstWriteAfterTheRestart) {
    load_table_to({1});
    const bool ring = GetParam().ring;
    Receiver first = start_receiver({1, !ring, false, Reader::helper, ring});
    ASSERT_GT(first.child.pid, 0);
    for (int k = 0; k < 100; ++k) write_event(k);
    ASSERT_TRUE(wait_count(first, 100));
    ASSERT_LT(first.log->ends, 50) << "the persistent connection was not in use";

    bxtest::kill_child(first.child, SIGKILL);
    EXPECT_EQ(bxtest::wait_child(first.child), 128 + SIGKILL);
    close(first.signals);
    std::string out = bxtest::capture_stdout([&] {
        for (int k = 100; k < 100 + GetParam().writes_while_down; ++k) write_event(k);
    });
    if (GetParam().writes_while_down > 0) {
        EXPECT_NE(out.find("SendRangeEvent, 1337"), std::string::npos) << out;
    }

    Receiver second = start_receiver({1, !ring, false, Reader::helper, ring});
    ASSERT_GT(second.child.pid, 0);
    for (int k = 200; k < 400; ++k) write_event(k);
    ASSERT_TRUE(wait_count(second, 200)) << "got " << second.log->count;
    EXPECT_EQ(first_mismatch(logged(second.log), expected(200, 200)), -1);
    EXPECT_LT(second.log->ends, 100) << "the writer did not take the new persistent connection";
    EXPECT_EQ(stop_receiver(second), 0);
}

const RestartCase kRestarts[] = {
    {"no write while it is down", 0, false},
    {"writes while it is down", 5, false},
    {"shared memory, no write while it is down", 0, true},
    {"shared memory, writes while it is down", 5, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, Restart, ::testing::ValuesIn(kRestarts));

// Every slot of an opted-in receiver is held by persistent connections
// that send nothing, which could keep them for the idle bound: a further
// connection to the persistent path waits unconfirmed in the backlog, and
// the writer sends the per-message way.  Once the holders have had their
// turn, the longest-held give their slots to the writer's connections:
// every event arrives, in order, the holders let go read the end of their
// stream, and the others keep their slots.
TEST_F(Channel, SlotsFullHoldersGiveWayToTheWriterAfterTheirTurn) {
    load_table_to({1});
    Receiver r = start_receiver({1, true, false, Reader::helper});
    ASSERT_GT(r.child.pid, 0);
    busxchg::sock::Address address;
    ASSERT_TRUE(busxchg::sock::make_address(1, &address, busxchg::sock::Path::persistent));
    std::vector<int> holders;
    for (int i = 0; i < BUSXCHG_INTERCOM_SLOTS; ++i) {
        int fd = busxchg::sock::connect_nonblocking(address);
        ASSERT_GT(fd, 0) << strerror(errno);
        holders.push_back(fd);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << "connection " << i << " was not taken";
        char c = 0;
        ASSERT_EQ(read(fd, &c, 1), 1);
        EXPECT_EQ(c, busxchg::wire::kTaken);
    }
    const int waiting = busxchg::sock::connect_nonblocking(address);
    ASSERT_GT(waiting, 0);

    constexpr int kWhileFull = 3;
    for (int k = 0; k < kWhileFull; ++k) write_event(k);
    ASSERT_TRUE(wait_count(r, kWhileFull)) << "got " << r.log->count;
    int let_go = 0;
    for (int fd : holders) {
        char c = 0;
        if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++let_go;
    }
    EXPECT_GE(let_go, 1) << "no holder gave way";
    EXPECT_LE(let_go, kWhileFull + 1) << "more holders let go than connections waited";

    pollfd p{waiting, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    char c = 0;
    EXPECT_EQ(read(waiting, &c, 1), 1);
    EXPECT_EQ(c, busxchg::wire::kTaken) << "taken once a slot was free";
    close(waiting);
    for (int fd : holders) close(fd);
    for (int k = kWhileFull; k < 100; ++k) write_event(k);
    ASSERT_TRUE(wait_count(r, 100)) << "got " << r.log->count;
    EXPECT_EQ(first_mismatch(logged(r.log), expected(0, 100)), -1);
    EXPECT_EQ(r.log->bad, 0);
    EXPECT_EQ(stop_receiver(r), 0);
}

// The setting: the two values, anything else refused and left alone; an
// unknown BUSXCHG_CHANNEL gets one line and the per-message channel.
TEST_F(Channel, SettingAndEnvironment) {
    EXPECT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
    EXPECT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_SHARED_MEMORY), 0);
    for (int bad : {-1, 3, 100}) {
        errno = 0;
        EXPECT_EQ(busxchg_set_channel(bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PER_MESSAGE), 0);
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    EXPECT_FALSE(path_exists("/var/tmp/ipc_socket.0.p"));

    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
    setenv("BUSXCHG_CHANNEL", "sometimes", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "busxchg: BUSXCHG_CHANNEL=sometimes is none of persistent, shared-memory and per-message; per-message is used\n");
    EXPECT_FALSE(path_exists("/var/tmp/ipc_socket.0.p"));
    EXPECT_FALSE(busxchg::wire::advertised(busxchg::proto_mem(0)));

    // The environment wins over the call; an empty value leaves the call's.
    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PER_MESSAGE), 0);
    setenv("BUSXCHG_CHANNEL", "persistent", 1);
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    EXPECT_TRUE(path_exists("/var/tmp/ipc_socket.0.p"));
    EXPECT_TRUE(busxchg::wire::advertised(busxchg::proto_mem(0)));

    // The shared-memory channel: the ring is served, nothing advertised
    // for the persistent channel, each new ring of a new generation.
    setenv("BUSXCHG_CHANNEL", "shared-memory", 1);
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    EXPECT_TRUE(busxchg::wire::ring_served(busxchg::proto_mem(0)));
    EXPECT_FALSE(busxchg::wire::advertised(busxchg::proto_mem(0)));
    const uint32_t generation = busxchg::wire::ring_of(busxchg::proto_mem(0))->generation;
    ASSERT_EQ(protoMemInit(0), 0);
    EXPECT_NE(busxchg::wire::ring_of(busxchg::proto_mem(0))->generation, generation);
    EXPECT_NE(busxchg::wire::ring_of(busxchg::proto_mem(0))->generation, 0u);

    // Back to per-message: the advertisement and the ring are taken back.
    setenv("BUSXCHG_CHANNEL", "per-message", 1);
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    EXPECT_FALSE(busxchg::wire::advertised(busxchg::proto_mem(0)));
    EXPECT_FALSE(busxchg::wire::ring_served(busxchg::proto_mem(0)));
}

// A child that a server forks and that serves another protocol withdraws
// nothing of its parent's: the parent's announcement stays, the child's is
// its own, and the parent withdraws only its own when it starts again.
TEST_F(Channel, AForkedChildServingAnotherProtocolLeavesItsParentsAnnouncement) {
    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    ASSERT_TRUE(busxchg::wire::advertised(busxchg::proto_mem(0)));
    bxtest::Child child = bxtest::spawn([] { return intercom_svr_init(2, nullptr) == 0 ? 0 : 1; });
    ASSERT_EQ(bxtest::wait_child(child), 0);
    EXPECT_TRUE(busxchg::wire::advertised(busxchg::proto_mem(0))) << "the child withdrew its parent's announcement";
    EXPECT_TRUE(busxchg::wire::advertised(busxchg::proto_mem(2)));

    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PER_MESSAGE), 0);
    ASSERT_EQ(intercom_svr_init(0, nullptr), 0);
    EXPECT_FALSE(busxchg::wire::advertised(busxchg::proto_mem(0)));
    EXPECT_TRUE(busxchg::wire::advertised(busxchg::proto_mem(2))) << "the child's is not the parent's to withdraw";
}

}  // namespace
