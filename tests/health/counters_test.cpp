// The delivery counters after writes into a live, a dead and a hostile
// (foreign-owned) destination by two processes writing as one protocol; the
// owner's counters for a hostile writer; and the processes' behaviour with
// the counter segment missing or scribbled over, which must not differ.
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>

#include <cstddef>
#include <cstring>
#include <random>

#include "health_fixture.h"
#include "live_program.h"
#include "platform/sysv_shm.h"
#include "run_xchgdump.h"
#include "wire/ring.h"

using namespace bxtest;
using busxchg::HealthSegment;

namespace {

const char kTable[] = "1 0 0 1 0 4\n2 0 0 2 0 4\n3 0 0 3 0 4\n";
constexpr int kWrites = 3;  // per writer process

// Takes CAP_DAC_OVERRIDE out of the effective set: the tests run as root,
// which would connect through any socket file's mode.
bool drop_permission_override() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &hdr, caps) != 0) return false;
    caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    return syscall(SYS_capset, &hdr, caps) == 0;
}

int64_t wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A writer process as protocol 0 with a short connection budget.
Child start_writer() {
    return spawn([] {
        if (!drop_permission_override()) return 2;
        if (protoMemAttach(0) != 0 || busxchg_set_connect_budget_ms(100) != 0) return 3;
        uint8_t data[4] = {1, 2, 3, 4};
        for (int i = 0; i < kWrites; ++i) {
            data[0] = static_cast<uint8_t>(i);
            if (inputMemWrite(0, 4, data) != 0) return 4;
        }
        return 0;
    });
}

TEST(Counters, LiveDeadAndHostileDestinationsWithTwoWritersAsOneProtocol) {
    ASSERT_TRUE(load_system(4, kTable));
    const int64_t before = wall_ms();
    start_owner(2, Owner::died);                 // socket file left, nobody listening
    Child hostile = start_owner(3, Owner::listens);
    ASSERT_EQ(chmod("/var/tmp/ipc_socket.3", 0), 0);  // a socket file the writers may not use
    ASSERT_EQ(protoMemInit(1), 0);
    ASSERT_EQ(register_mem_out(1, 0, 4, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
    register_mem_done();
    ASSERT_EQ(intercom_svr_init(1, record_event), 0);

    Child a = start_writer(), b = start_writer();
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    EXPECT_TRUE(serve_until([] { return received().events.size() == 2 * kWrites; }));
    kill_child(hostile, SIGKILL);
    wait_child(hostile);

    HealthSegment *h = health_segment();
    ASSERT_NE(h, nullptr);
    const busxchg::HealthPair &live = h->pairs[0][1], &dead = h->pairs[0][2], &foreign = h->pairs[0][3];
    EXPECT_EQ(live.events_sent, 2u * kWrites);
    EXPECT_EQ(live.ids_sent, 2u * kWrites);
    EXPECT_EQ(live.connect_failures, 0u);
    EXPECT_EQ(live.ids_dropped, 0u);
    EXPECT_EQ(live.unreachable, 0u);
    EXPECT_EQ(live.last_errno, 0);
    struct Expect {
        const busxchg::HealthPair &pair;
        int reason;
    } failing[] = {{dead, ECONNREFUSED}, {foreign, EACCES}};
    // Whole seconds where the counters are 32 bits wide.
    const bool narrow = busxchg::is_narrow(*h);
    for (const Expect &e : failing) {
        EXPECT_EQ(e.pair.events_sent, 0u);
        EXPECT_EQ(e.pair.connect_failures, 2u * kWrites);
        EXPECT_EQ(e.pair.ids_dropped, 2u * kWrites);
        EXPECT_EQ(e.pair.unreachable, 1u);
        EXPECT_EQ(e.pair.last_errno, e.reason);
        const int64_t at = busxchg::failure_ms(narrow, e.pair.last_failure_ms);
        EXPECT_GE(at, narrow ? before / 1000 * 1000 : before);
        EXPECT_LE(at, wall_ms());
    }
    EXPECT_EQ(h->owners[1].events_received, 2u * kWrites);
    EXPECT_EQ(h->owners[1].ids_skipped, 0u);
    for (int w = 1; w < 4; ++w)
        for (int d = 0; d < 4; ++d) EXPECT_EQ(h->pairs[w][d].events_sent + h->pairs[w][d].connect_failures, 0u);

    RunResult r = xchgdump({"--health"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  0 -> 1             6          6         0         0  no           -\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  0 -> 2             0          0         6         6  yes          "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" Connection refused\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Permission denied\n"), std::string::npos) << r.out;
    r = xchgdump({"--health", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"({"writer":0,"destination":1,"mapped":true,"events_sent":6,"ids_sent":6,)"
                         R"("connect_failures":0,"ids_dropped":0,"unreachable":false,"last_errno":0,)"
                         R"("last_errno_name":null,"last_error":null,"last_failure_ms":null})"),
              std::string::npos)
        << r.out;
    // The number is the target's own, the name the same everywhere.
    EXPECT_NE(r.out.find(R"({"writer":0,"destination":2,"mapped":true,"events_sent":0,"ids_sent":0,)"
                         R"("connect_failures":6,"ids_dropped":6,"unreachable":true,"last_errno":)" +
                         std::to_string(ECONNREFUSED) +
                         R"(,"last_errno_name":"ECONNREFUSED","last_error":"Connection refused","last_failure_ms":)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"({"protocol":1,"listening":true,"events_received":6,"ids_skipped":0,)"
                         R"("closed_incomplete":0,"closed_malformed":0})"),
              std::string::npos)
        << r.out;
}

// A connection of a hostile writer to this owner, sending raw bytes.
int raw_connection(const void *bytes, size_t len) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/var/tmp/ipc_socket.1");
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(send(fd, bytes, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
    return fd;
}

// A range event with its little-endian fields written byte by byte, as
// the wire has them on any host.
void put_le(std::vector<uint8_t> &m, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> event(const std::vector<int32_t> &ids, int32_t announced) {
    std::vector<uint8_t> m(BUSXCHG_EVENT_HDR_SIZE + 4 * ids.size(), 0);
    put_le(m, BUSXCHG_EVENT_OFF_CMD, BUSXCHG_EVENT_CMD, 2);
    put_le(m, BUSXCHG_EVENT_OFF_BODY_LEN, static_cast<uint32_t>(BUSXCHG_EVENT_BODY_FIXED + 4 * announced), 2);
    put_le(m, BUSXCHG_EVENT_OFF_COUNT, static_cast<uint32_t>(announced), 4);
    for (size_t i = 0; i < ids.size(); ++i)
        put_le(m, BUSXCHG_EVENT_OFF_IDS + 4 * i, static_cast<uint32_t>(ids[i]), 4);
    return m;
}

TEST(Counters, OwnerCountsWhatAHostileWriterSends) {
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    ASSERT_EQ(protoMemInit(1), 0);
    ASSERT_EQ(intercom_svr_init(1, record_event), 0);
    HealthSegment *h = health_segment();
    ASSERT_NE(h, nullptr);
    const busxchg::HealthOwner &o = h->owners[1];

    std::vector<uint8_t> skipped = event({4096, 7, -1}, 3);  // one valid id of three
    close(raw_connection(skipped.data(), skipped.size()));
    std::vector<uint8_t> bad = event({1}, 1);
    bad[BUSXCHG_EVENT_OFF_CMD] = 0x34;  // another command
    close(raw_connection(bad.data(), bad.size()));
    std::vector<uint8_t> cut = event({1}, 2);  // announces two ids, ends after one
    close(raw_connection(cut.data(), cut.size()));
    EXPECT_TRUE(serve_until([&] { return o.events_received == 1 && o.closed_malformed == 2; }));
    EXPECT_EQ(o.ids_skipped, 2u);
    EXPECT_EQ(o.closed_incomplete, 0u);

    // Half a header, and then nothing for the receive bound.
    // (The harness counts the helper's "nothing yet" as bad too: that shows
    // the part was read and kept.)
    const int bad_before = received().bad;
    int stalled = raw_connection(skipped.data(), 10);
    EXPECT_TRUE(serve_until([&] { return received().bad > bad_before; }));
    clock_advance(BUSXCHG_RECV_INCOMPLETE_MS);
    fd_set none;  // the wait loop's pass after a wait that timed out
    FD_ZERO(&none);
    intercom_svr_chk_fd(&none);
    EXPECT_EQ(o.closed_incomplete, 1u);
    EXPECT_EQ(intercom_pool.client_fd[0], 0);
    close(stalled);
    EXPECT_EQ(o.events_received, 1u);
    EXPECT_EQ(o.closed_malformed, 2u);
}

// The shared-memory channel's ring: a writer's events count as sent and
// received whichever road each took, and the owner counts what a hostile
// process puts in the ring as it counts such messages: ids outside the pool
// skipped, records of no id or too many malformed, a claim never published
// closed as incomplete once its bound has passed.  This process writes into
// its own ranges as protocol 1.
TEST(Counters, RingCountsAsTheSocketRoadsDo) {
    ASSERT_TRUE(load_system(2, "1 1 0 1 0 4\n"));
    ASSERT_EQ(protoMemInit(1), 0);
    ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_SHARED_MEMORY), 0);
    ASSERT_EQ(intercom_svr_init(1, record_event), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(register_mem_out(1, i, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
    register_mem_done();
    auto *mem = reinterpret_cast<ProtoMem *>(protoOutputMemGet(1) - offsetof(ProtoMem, output_mem));
    busxchg::wire::Ring *r = busxchg::wire::ring_of(mem);
    ASSERT_TRUE(busxchg::wire::ring_served(mem));

    // The first events go the per-message way while the writer asks for
    // the ring's eventfd; three more through the ring.
    uint32_t writes = 0;
    // One that went the socket way is read to its end (the writer keeps
    // the per-message road until then).
    auto write_and_receive = [&] {
        const size_t before = received().events.size();
        const int ends = received().ends;
        const uint32_t tail = busxchg::wire::load(&r->tail);
        const uint8_t v = static_cast<uint8_t>(++writes);
        ASSERT_EQ(inputMemWrite(writes % 4, 1, &v), 0);
        ASSERT_TRUE(serve_until([&] { return received().events.size() > before; }));
        if (busxchg::wire::load(&r->tail) == tail) {
            ASSERT_TRUE(serve_until([&] { return received().ends > ends; }));
        }
    };
    while (busxchg::wire::load(&r->tail) == 0 && writes < 20) write_and_receive();
    ASSERT_GT(busxchg::wire::load(&r->tail), 0u) << "the writer does not use the ring";
    const uint32_t tail = busxchg::wire::load(&r->tail);
    for (int i = 0; i < 3; ++i) write_and_receive();
    ASSERT_EQ(busxchg::wire::load(&r->tail), tail + 3);

    HealthSegment *h = health_segment();
    ASSERT_NE(h, nullptr);
    const busxchg::HealthPair &self = h->pairs[1][1];
    const busxchg::HealthOwner &o = h->owners[1];
    EXPECT_EQ(self.events_sent, writes);
    EXPECT_EQ(self.ids_sent, writes);
    EXPECT_EQ(self.connect_failures + self.ids_dropped + self.unreachable, 0u);
    EXPECT_EQ(o.events_received, writes);

    // Records as a hostile process may publish them at the head.
    auto put_record = [&](uint32_t count, const std::vector<uint32_t> &ids) {
        const uint32_t head = r->head;
        busxchg::wire::RingRecord &rec = r->records[head % busxchg::wire::kRingRecords];
        rec.bit_offset = 0;
        rec.bit_size = 8;
        rec.count = count;
        for (size_t i = 0; i < ids.size(); ++i) rec.ids[i] = ids[i];
        r->head = head + 1;
        __atomic_store_n(&rec.seq, head + 1, __ATOMIC_RELEASE);
    };
    put_record(3, {4096, 2, 0x80000000u});  // one valid id of three
    put_record(0, {});
    put_record(0xFFFFFFFFu, {1, 2});
    EXPECT_TRUE(serve_until([&] { return o.closed_malformed == 2; }));
    EXPECT_EQ(o.events_received, writes + 1);
    EXPECT_EQ(o.ids_skipped, 2u);

    // A claim never published holds the ring up until its bound.
    r->head = r->head + 1;
    EXPECT_TRUE(serve_until([&] { return o.closed_incomplete == 1; }));
    write_and_receive();
    EXPECT_EQ(self.events_sent, writes);
    EXPECT_EQ(o.events_received, writes + 1);
    EXPECT_EQ(o.closed_malformed, 2u);
    EXPECT_EQ(o.ids_skipped, 2u);
}

// What a process does and prints is the same with the counter segment, without
// it and with it scribbled over: a write into a live and into a dead
// destination, and the attaching itself.
enum class Segment { set_up, missing, scribbled };

struct Outcome {
    int attach = -1, write_live = -1, write_dead = -1;
    std::string out;
    uint64_t events = 0;  // busxchg_get_delivery of the writer: events to the live one
};

Outcome write_as_zero() {
    Outcome o;
    Pipe done;
    o.out = capture_stdout([&] {
        o.attach = protoMemAttach(0);
        busxchg_set_connect_budget_ms(50);
        uint8_t data[4] = {9, 9, 9, 9};
        o.write_live = inputMemWrite(0, 4, data);
        gProtoExchgTablePtr->entries[0].dst_protocol = 2;  // this process's view: the dead one
        o.write_dead = inputMemWrite(0, 4, data);
        gProtoExchgTablePtr->entries[0].dst_protocol = 1;
    });
    BusxchgDelivery d;
    EXPECT_EQ(busxchg_get_delivery(1, &d), 0);
    o.events = d.events_sent;
    return o;
}

TEST(Counters, MissingOrScribbledSegmentChangesNothingTheProcessDoes) {
    // In this order: the segments stay for the next case, and the loader sets
    // the counter segment up again.
    for (Segment s : {Segment::missing, Segment::set_up, Segment::scribbled}) {
        Child run = spawn([s] {
            if (s == Segment::missing) {
                system_up(3);
                load_table({{1, 0, 0, 1, 0, 4}});
            } else if (!load_system(3, "1 0 0 1 0 4\n")) {
                return 10;
            }
            if (s == Segment::scribbled) {
                std::mt19937 gen(7);
                auto *bytes = reinterpret_cast<uint8_t *>(health_segment());
                for (size_t i = 0; i < BUSXCHG_HEALTH_SIZE; ++i) bytes[i] = static_cast<uint8_t>(gen());
            }
            start_owner(2, Owner::died);
            Child owner = start_owner(1, Owner::listens);
            Outcome o = write_as_zero();
            kill_child(owner, SIGKILL);
            wait_child(owner);
            std::string expected_out = "error: intercom_cli_init, 1980. connect fail.\r\nerror: SendRangeEvent, 1337 fd -1\r\n";
            if (o.attach != 0 || o.write_live != 0 || o.write_dead != 0) return 11;
            if (o.out != expected_out) return 12;
            if (o.events != 1) return 13;
            RunResult r = xchgdump({"--health"});
            if (s == Segment::missing)
                return r.status == 2 && r.out.empty() &&
                               r.err == "xchgdump: no delivery counters (key 0x99a): xchgload has not set them up\n"
                           ? 0
                           : 14;
            if (r.status != 0) return 15;
            const bool warned = r.out.find("header is not the one xchgload writes") != std::string::npos;
            if (warned != (s == Segment::scribbled)) return 16;
            return xchgdump({"--health", "--json"}).status == 0 ? 0 : 17;
        });
        EXPECT_EQ(wait_child(run), 0) << "segment case " << static_cast<int>(s);
    }
}

// A process attached before the segment is scribbled over keeps adding to
// whatever it holds: figures are wrong, calls are not.
TEST(Counters, ScribbledWhileAttachedOnlyMakesTheFiguresWrong) {
    ASSERT_TRUE(load_system(3, "1 0 0 1 0 4\n"));
    start_owner(1, Owner::died);
    ASSERT_EQ(protoMemAttach(0), 0);
    ASSERT_EQ(busxchg_set_connect_budget_ms(20), 0);
    HealthSegment *h = health_segment();
    ASSERT_NE(h, nullptr);
    const bool narrow = busxchg::is_narrow(*h);  // as the process counts, whatever comes
    std::memset(static_cast<void *>(h), 0xff, BUSXCHG_HEALTH_SIZE);
    uint8_t data[4] = {1, 2, 3, 4};
    std::string out = capture_stdout([&] { EXPECT_EQ(inputMemWrite(0, 4, data), 0); });
    EXPECT_EQ(out, "error: intercom_cli_init, 1980. connect fail.\r\nerror: SendRangeEvent, 1337 fd -1\r\n");
    // All ones plus one, in the counters' width.
    EXPECT_EQ(busxchg::counter_value(narrow, h->pairs[0][1].connect_failures), 0u);
    EXPECT_EQ(busxchg::counter_value(narrow, h->pairs[0][1].ids_dropped), 0u);
    EXPECT_EQ(h->pairs[0][1].last_errno, ECONNREFUSED);
    RunResult r = xchgdump({"--health"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("header is not the one xchgload writes"), std::string::npos) << r.out;
    EXPECT_NE(xchgdump({"--health", "--json"}).out.find(R"("valid":false)"), std::string::npos);
}

// The counters are optional: a segment under their key that the loader did
// not make is left alone, and the boot goes on without counters.
TEST(Counters, LoaderGoesOnWithoutASquattedCounterKey) {
    const int squat = shmget(BUSXCHG_HEALTH_KEY, 100, IPC_CREAT | IPC_EXCL | 0644);
    ASSERT_GE(squat, 0);
    std::string cfg = write_temp_file("health.cfg", "1 0 0 1 0 4\n");
    RunResult r = run_program({xchgload_path(), "-c", cfg}, {"SYSSVC_FIELDBUS_NUM=2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, xchgload_path() +
                         ": no delivery counters: shared memory key 0x99a exists with 100 bytes, created by uid " +
                         std::to_string(geteuid()) + " and owned by uid " + std::to_string(geteuid()) +
                         "; expected " + std::to_string(BUSXCHG_HEALTH_SIZE) + " bytes created by uid " +
                         std::to_string(geteuid()) + " or root: going on without them\n");
    void *table = shmat(shmget(BUSXCHG_TABLE_KEY, 0, 0), nullptr, SHM_RDONLY);
    ASSERT_NE(table, reinterpret_cast<void *>(-1));
    EXPECT_EQ(static_cast<ProtoExchgTable *>(table)->max_entry, 1) << "the table was loaded";
    shmdt(table);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(squat, IPC_STAT, &ds), 0);
    EXPECT_EQ(busxchg::perm_bits(ds.shm_perm), 0644u) << "the squatted segment is left as it was";
}

// Counters removed and made anew by the loader: the watch says so and
// follows the new ones; the removed ones, which nobody counts into any
// more, are no longer shown.
TEST(Counters, WatchSaysWhenTheCountersWereRemovedAndMadeAnewAndFollowsTheNewOnes) {
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    HealthSegment *old = health_segment();
    ASSERT_NE(old, nullptr);
    LiveProgram watch("health-watch", {xchgdump_path(), "--health", "--watch=1"});
    EXPECT_EQ(watch.line(), "xchgdump: watching the delivery counters every 1 ms");

    ASSERT_EQ(shmctl(shmget(BUSXCHG_HEALTH_KEY, 0, 0), IPC_RMID, nullptr), 0);
    EXPECT_EQ(watch.line(), "xchgdump: the delivery counters (key 0x99a) were removed; waiting for new ones");
    old->owners[1].events_received = 5;  // into the removed ones, still mapped here

    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    EXPECT_EQ(watch.line(),
              "xchgdump: the delivery counters (key 0x99a) were made anew; watching the new ones from their "
              "present figures");
    old->owners[1].events_received = 6;  // the removed ones again: never shown
    HealthSegment *fresh = health_segment();
    ASSERT_NE(fresh, nullptr);
    fresh->owners[1].events_received = 3;
    const std::string line = watch.line();
    EXPECT_EQ(line.rfind("(", 0), 0u) << line;
    EXPECT_NE(line.find(") owner 1 events 3 ids_skipped 0 incomplete 0 malformed 0 | "), std::string::npos) << line;
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait(), 0);
}

TEST(Counters, LoaderCreatesTheSegmentWithModeAndHeader) {
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    int id = shmget(BUSXCHG_HEALTH_KEY, 0, 0);
    ASSERT_GE(id, 0);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(busxchg::perm_bits(ds.shm_perm), 0666u);
    EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(BUSXCHG_HEALTH_SIZE));
    HealthSegment *h = health_segment();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->magic, busxchg::kHealthMagic);
    EXPECT_EQ(h->version, busxchg::kHealthVersion);
    // 32-bit counters only where the target cannot add 64-bit ones atomically.
    EXPECT_EQ(h->narrow, busxchg::kWideAtomics ? 0u : busxchg::kHealthNarrow);
    // A second load starts the counters from zero again.
    h->pairs[0][1].events_sent = 5;
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    EXPECT_EQ(h->pairs[0][1].events_sent, 0u);
}

// The low 32 bits of a counter's slot, wherever the byte order puts them.
uint32_t &low_half(uint64_t &slot) {
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(&slot) + busxchg::kLowHalfOffset);
}

// A segment marked narrow (as xchgload makes it where the target has no
// 64-bit atomics) is counted in 32 bits, which wrap, on every target; the
// tools show the wrapped values and say how wide they are.
TEST(Counters, ANarrowSegmentCountsIn32BitsThatWrap) {
    ASSERT_TRUE(load_system(2, "1 0 0 1 0 4\n"));
    HealthSegment *h = health_segment();
    ASSERT_NE(h, nullptr);
    h->narrow = busxchg::kHealthNarrow;  // before any process attaches
    low_half(h->pairs[0][1].events_sent) = 0xfffffffeu;
    low_half(h->owners[1].events_received) = 0xffffffffu;
    ASSERT_EQ(protoMemInit(1), 0);
    ASSERT_EQ(register_mem_out(1, 0, 4, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
    register_mem_done();
    ASSERT_EQ(intercom_svr_init(1, record_event), 0);

    Child a = start_writer();
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_TRUE(serve_until([] { return received().events.size() == kWrites; }));
    EXPECT_EQ(h->pairs[0][1].events_sent, 1u) << "the high half stays zero";
    EXPECT_EQ(h->pairs[0][1].ids_sent, 3u);
    EXPECT_EQ(h->owners[1].events_received, 2u);

    RunResult r = xchgdump({"--health", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("valid":true,"counter_bits":32,)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"({"writer":0,"destination":1,"mapped":true,"events_sent":1,"ids_sent":3,)"),
              std::string::npos)
        << r.out;
}

// What a counter grew by between two looks of a watch: across the wrap of a
// 32-bit counter, and from zero after the loader cleared the counters.
TEST(Counters, GrowthBetweenTwoLooksIsTakenAcrossTheWrap) {
    const struct {
        bool narrow;
        uint64_t before, now, grew;
    } cases[] = {
        {false, 10, 25, 15},
        {false, 1000, 4, 4},                           // cleared by a new load
        {false, 0xfffffff0u, 0x100000010u, 0x20},      // 64 bits do not wrap here
        {true, 10, 25, 15},
        {true, 0xfffffff0u, 0x10, 0x20},               // wrapped
        {true, 0xffffffffu, 0, 1},
        {true, 0x7fffffffu, 0xfffffffeu, 0x7fffffffu},  // the most one look can grow
        {true, 1000, 4, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(busxchg::counter_delta(c.narrow, c.now, c.before), c.grew)
            << (c.narrow ? "32" : "64") << " bits, " << c.before << " -> " << c.now;
}

}  // namespace
