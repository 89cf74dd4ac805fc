// Faults while the exchange runs: a destination killed and restarted under
// load, the loader run again under attached processes, a receiver that
// closes connections without reading.
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "exchange_scenario.h"

using namespace bxload;

// The destination is killed while five writers run at full speed.  Writers
// whose events cannot be delivered keep retrying the connection; the
// destination comes back within a few hundred milliseconds, clears and
// registers again, and receives events again.  No write is held longer than
// the client's connection attempts (200 x 50 ms), no writer gives up, and
// the output memory ends with every writer's last values.
TEST_F(FaultScenario, DestinationKilledAndRestartedWhileWritersRun) {
    const int seconds = load_seconds(3);
    bxtest::Pipe ready1, progress1, ready2, progress2;
    DestinationPlan plan1;
    plan1.signal_after_events = 200;
    bxtest::Child first;
    ASSERT_NO_FATAL_FAILURE(start_destination(
        first, ready1, [&] { return destination_main(*s, plan1, ready1, progress1, "/var/tmp/destination1.out"); }));
    WriterPlan plan;
    plan.seconds = 120;  // until the test stops them
    ASSERT_NO_FATAL_FAILURE(start_writers(plan));
    ASSERT_EQ(progress1.wait(), 'e') << "the destination read no 200 events";

    bxtest::kill_child(first, SIGKILL);
    const int64_t killed_at = mono_ms();
    EXPECT_EQ(bxtest::wait_child(first), 128 + SIGKILL);
    ASSERT_TRUE(all_writers_held_for(*s, 300, 15000))
        << "the writers were not all held in a write while the destination was gone";
    const int64_t held_ms = mono_ms() - killed_at;

    DestinationPlan again;
    again.once_exactly = false;  // events queued before the restart may repeat a first report
    again.signal_every_writer = true;
    bxtest::Child second;
    ASSERT_NO_FATAL_FAILURE(start_destination(
        second, ready2, [&] { return destination_main(*s, again, ready2, progress2, "/var/tmp/destination2.out"); }))
        << "the restarted destination";
    const int64_t down_ms = mono_ms() - killed_at;
    ASSERT_EQ(progress2.wait(), 'w') << "the restarted destination did not hear from every writer";

    // The load goes on for a while against the restarted destination.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    s->stop_all = 1;
    expect_writers_ended(*s, writers, 60000);
    const int st = bxtest::wait_child(second, 60000);
    EXPECT_EQ(st, 0) << "restarted destination (protocol 1): " << status_text(st);

    expect_output_memories(*s);
    uint32_t longest_us = 0;
    int printed = 0;
    for (int w = 0; w < kWriters; ++w) {
        const uint32_t us = s->writer[w].max_write_us;
        longest_us = std::max(longest_us, us);
        EXPECT_LT(us, 11000000u) << "writer " << w << " was held " << us / 1000 << " ms in one write";
        const std::string out = read_file(writer_output(w));
        EXPECT_EQ(count_lines_with(out, "SendRangeEvent"), 0)
            << "writer " << w << " gave up on the destination:\n" << out;
        printed += count_lines_with(out, "");
    }
    EXPECT_EQ(read_file("/var/tmp/destination2.out"), "") << "the restarted destination printed";
    std::printf("fault: destination killed after 200 events; all writers held after %lld ms; back after %lld ms\n",
                static_cast<long long>(held_ms), static_cast<long long>(down_ms));
    for (int w = 0; w < kWriters; ++w)
        std::printf("  writer %d (protocol %d): %u writes, longest %.1f ms\n", w, kWriterProtocol[w],
                    s->writer[w].writes.load(), static_cast<double>(s->writer[w].max_write_us.load()) / 1000.0);
    std::printf("  longest write %.1f ms (the client gives up after about 10000 ms); %d lines printed by writers\n",
                static_cast<double>(longest_us) / 1000.0, printed);
}

namespace {

// What a cleared protocol memory holds, field by field, for messages.
const char *field_at(size_t off) {
    struct Field {
        size_t begin;
        const char *name;
    };
    static const Field fields[] = {
        {offsetof(ProtoMem, reserved), "reserved area"},
        {offsetof(ProtoMem, output_mem), "output memory"},
        {offsetof(ProtoMem, status_mem), "status memory"},
        {offsetof(ProtoMem, supervision_active), "supervision_active"},
        {offsetof(ProtoMem, out_ctl), "OutByteCtl records"},
        {offsetof(ProtoMem, touch_state), "touch_state"},
        {offsetof(ProtoMem, out_range_head), "out_range_head"},
        {offsetof(ProtoMem, in_range_head), "in_range_head"},
        {offsetof(ProtoMem, ranges_ready), "ranges_ready"},
        {offsetof(ProtoMem, free_range_head), "free_range_head"},
        {offsetof(ProtoMem, range_pool), "MemRange pool"},
        {offsetof(ProtoMem, free_link_head), "free_link_head"},
        {offsetof(ProtoMem, node_pool), "RangeListNode pool"},
    };
    const char *name = fields[0].name;
    for (const Field &f : fields)
        if (off >= f.begin) name = f.name;
    return name;
}

// Offset of the first byte where a protocol memory differs from a freshly
// cleared one, or -1.
long first_difference_from_cleared(const ProtoMem *mem) {
    std::unique_ptr<ProtoMem> fresh(new ProtoMem);
    _proto_mem_init(0, fresh.get());
    return bxtest::first_difference(mem, fresh.get(), sizeof(ProtoMem));
}

// Events and connections as a simple destination's wait loop sees them.
bxtest::Received &g_inbox = bxtest::received();

}  // namespace

// The loader runs again while a destination and a writer are attached:
// every protocol memory is cleared (registrations, data, status, pools), the
// new table is in force for the running writer at once, a write then
// reaches no range and opens no connection, and the destination that
// registers again receives events again.
TEST(Fault, LoaderRunsAgainWhileProcessesAreAttached) {
    bxtest::clock_use_real(true);
    ScenarioRun run;
    Scenario *s = run.s;
    const std::vector<ProtoExchgEntry> before = {{0x1, 0, 0, kDst, 100, 16}};
    const std::vector<ProtoExchgEntry> after = {{0x7, 0, 32, kDst, 300, 4}, {0x2, 0, 0, kDst, 200, 16}};
    bxtest::RunResult loaded = run_loader(before, "before.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;

    ChildGroup group;
    bxtest::Pipe to_dst, from_dst, to_writer, from_writer;
    bxtest::Child dst = bxtest::spawn([&] {
        redirect_stdout("/var/tmp/destination.out");
        FailureLog &log = s->log;
        if (protoMemInit(kDst) != 0 || intercom_svr_init(kDst, bxtest::record_event) != 0 ||
            register_mem_out(1, 100, 16, 2, nullptr, 0, 0, 0) != 0 || statusMemWrite(0, 4, "dst1") != 0) {
            log.add("destination: set-up failed");
            return 1;
        }
        register_mem_done();
        const int fds = bxtest::open_fd_count();
        from_dst.signal('r');
        size_t seen = 0;
        const uint8_t *out = protoOutputMemGet(kDst);
        for (int64_t deadline = mono_ms() + 60000; mono_ms() < deadline;) {
            serve_once(10);
            if (g_inbox.events.size() > seen) {
                const IntercomRangeEvent &ev = g_inbox.events[seen++];
                uint8_t got[16];
                const MemRange *r = ev.range_count == 1 ? protoGetMemRange(ev.range_ids[0]) : nullptr;
                if (r == nullptr || r->range_id != ev.range_ids[0] ||
                    outputMemRead(r->start, 16, got, nullptr) != 0) {
                    log.add("destination: event %zu names %d ranges, not its one range", seen, ev.range_count);
                } else {
                    const uint32_t n = s->writer[0].writes;  // the write just made
                    for (int i = 0; i < 16; ++i)
                        if (got[i] != static_cast<uint8_t>(n * 16 + static_cast<uint32_t>(i)))
                            log.add("destination: event %zu, range %d byte %d: want 0x%02x got 0x%02x", seen,
                                    r->range_id, r->start + i, (n * 16 + static_cast<uint32_t>(i)) & 0xff, got[i]);
                }
                from_dst.signal('e');
            }
            const char c = to_dst.wait(0);
            if (c == 'g') {
                if (check_mem_range_ready(kDst) != 0 || get_output_range(kDst) != nullptr || out[100] != 0)
                    log.add("destination: its memory was not cleared by the loader");
                if (register_mem_out(2, 200, 16, 2, nullptr, 0, 0, 0) != 0) log.add("destination: registering again failed");
                register_mem_done();
                from_dst.signal('g');
            } else if (c == 'q') {
                if (!serve_until_drained(5000)) log.add("destination: connections left open");
                const auto empty = std::count(g_inbox.per_connection.begin(), g_inbox.per_connection.end(), 0);
                if (empty != 0 || g_inbox.bad != 0)
                    log.add("destination: %d connections without a message, %d malformed", static_cast<int>(empty),
                            g_inbox.bad);
                if (bxtest::open_fd_count() != fds)
                    log.add("destination: %d descriptors at the start, %d at the end", fds, bxtest::open_fd_count());
                return 0;
            }
        }
        log.add("destination: no end command");
        return 1;
    });
    group.add(dst);
    ASSERT_EQ(from_dst.wait(), 'r') << "the destination did not come up";

    bxtest::Child writer = bxtest::spawn([&] {
        redirect_stdout(writer_output(0));
        uint8_t own[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        if (protoMemInit(0) != 0 || register_mem_out(5, 0, 8, 2, own, 1, 0, 0) != 0 ||
            statusMemWrite(0, 4, "wrt0") != 0) {
            s->log.add("writer: set-up failed");
            return 1;
        }
        register_mem_done();
        from_writer.signal('r');
        // Write command n: 16 bytes n*16 ... n*16+15 at input offset 0.
        for (char c; (c = to_writer.wait(60000)) != 0;) {
            if (c == 'q') return 0;
            uint8_t data[16];
            for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>((c - '0') * 16 + i);
            s->writer[0].writes = static_cast<uint32_t>(c - '0');
            const int64_t t0 = mono_ms();
            if (inputMemWrite(0, 16, data) != 0) s->log.add("writer: inputMemWrite failed");
            s->writer[0].max_write_us = static_cast<uint32_t>(1000 * (mono_ms() - t0));
            from_writer.signal('d');
        }
        return 1;
    });
    group.add(writer);
    ASSERT_EQ(from_writer.wait(), 'r') << "the writer did not come up";

    to_writer.signal('1');
    ASSERT_EQ(from_writer.wait(), 'd');
    ASSERT_EQ(from_dst.wait(), 'e') << "no event before the loader ran again";
    // The memories without a process are left used too.
    for (int p = 2; p < BUSXCHG_MAX_PROTOCOLS; ++p) {
        ProtoMem *m = bxtest::mem_of(p);
        ASSERT_NE(m, nullptr);
        std::memset(m->output_mem, 0x55, 64);
        m->status_mem[3] = 1;
        m->ranges_ready = 1;
        m->free_range_head = 0;
    }
    for (int p = 0; p < BUSXCHG_MAX_PROTOCOLS; ++p)
        ASSERT_NE(first_difference_from_cleared(bxtest::mem_of(p)), -1) << "protocol " << p << " is not in use";

    loaded = run_loader(after, "after.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    for (int p = 0; p < BUSXCHG_MAX_PROTOCOLS; ++p) {
        const long at = first_difference_from_cleared(bxtest::mem_of(p));
        EXPECT_EQ(at, -1) << "protocol " << p << " was not cleared by the loader: byte 0x" << std::hex << at
                          << " (" << field_at(static_cast<size_t>(at)) << ")";
    }

    // No range any more: the bytes land where the new table says, nobody is told.
    to_writer.signal('2');
    ASSERT_EQ(from_writer.wait(), 'd');
    const uint8_t *out = bxtest::mem_of(kDst)->output_mem;
    EXPECT_EQ(out[200], 0x20) << "the new table was not used by the running writer";
    EXPECT_EQ(out[100], 0x00);
    EXPECT_LT(s->writer[0].max_write_us.load(), 1000000u) << "a write that reached no range waited for something";

    to_dst.signal('g');
    ASSERT_EQ(from_dst.wait(), 'g');
    to_writer.signal('3');
    ASSERT_EQ(from_writer.wait(), 'd');
    EXPECT_EQ(from_dst.wait(), 'e') << "no event after the destination registered again";
    EXPECT_EQ(out[200], 0x30);
    EXPECT_EQ(out[215], 0x3f);
    EXPECT_EQ(out[100], 0x00);

    to_writer.signal('q');
    to_dst.signal('q');
    int st = bxtest::wait_child(writer);
    EXPECT_EQ(st, 0) << "writer (protocol 0): " << status_text(st);
    st = bxtest::wait_child(dst);
    EXPECT_EQ(st, 0) << "destination (protocol 1): " << status_text(st);
    EXPECT_EQ(read_file(writer_output(0)), "") << "the writer printed";
}

// A receiver that accepts each connection and closes it at once, without
// reading: the writers' sends then meet a closed connection (EPIPE), which
// must neither kill them (SIGPIPE) nor hold them up.  All processes share
// one processor so that the close mostly comes before the send.
TEST(Fault, ReceiverClosingWithoutReadingHarmsNoWriter) {
    const int seconds = 2;
    bxtest::clock_use_real(true);
    ScenarioRun run;
    Scenario *s = run.s;
    bxtest::RunResult loaded = run_loader(exchange_table(), "load.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;

    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &cpus)) continue;
        CPU_ZERO(&cpus);
        CPU_SET(c, &cpus);
        break;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);

    struct Counts {
        std::atomic<uint32_t> accepted{0};
        std::atomic<uint32_t> closed_before_message{0};
    };
    Counts *counts = shared_new<Counts>();

    ChildGroup group;
    bxtest::Pipe receiver_ready, writers_ready, go;
    bxtest::Child receiver = bxtest::spawn([&] {
        if (protoMemInit(kDst) != 0) return 1;
        for (const RangeSpec &r : range_layout(0))
            if (register_mem_out(1, r.start, r.len, r.mode, nullptr, 0, 0, 0) != 0) return 1;
        register_mem_done();
        char path[64];
        std::snprintf(path, sizeof path, BUSXCHG_SOCKET_PATH_FMT, kDst);
        unlink(path);
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
        if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 64) != 0) return 1;
        // A blocking accept, woken by each connection, that looks at the
        // stop flag at least every 20 ms.
        timeval tick{0, 20000};
        setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        receiver_ready.signal('r');
        while (!s->stop_all) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0) continue;
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 0) == 0) counts->closed_before_message.fetch_add(1);
            counts->accepted.fetch_add(1);
            close(c);
        }
        return 0;
    });
    group.add(receiver);
    ASSERT_EQ(receiver_ready.wait(), 'r') << "the receiver did not come up";

    bxtest::Child writers[kWriters];
    WriterPlan plan;
    plan.seconds = seconds;
    // The writers yield the processor to the receiver whenever it wakes.
    ASSERT_TRUE(start_writers(*s, group, writers, plan, writers_ready, go, SCHED_IDLE))
        << "a writer did not come up";
    expect_writers_ended(*s, writers, 1000 * (seconds + 60));
    s->stop_all = 1;
    const int st = bxtest::wait_child(receiver);
    EXPECT_EQ(st, 0) << "receiver (protocol 1): " << status_text(st);

    expect_output_memories(*s);
    uint32_t writes = 0;
    for (int w = 0; w < kWriters; ++w) {
        writes += s->writer[w].writes;
        EXPECT_LT(s->writer[w].max_write_us.load(), 1000000u)
            << "writer " << w << " was held " << s->writer[w].max_write_us / 1000 << " ms in one write";
        EXPECT_EQ(read_file(writer_output(w)), "") << "writer " << w << " printed";
    }
    EXPECT_GT(counts->closed_before_message.load(), 0u) << "no send ever met a closed connection";
    std::printf("fault: %u writes, %u connections accepted and closed unread, %u of them before the message came\n",
                writes, counts->accepted.load(), counts->closed_before_message.load());
    shared_delete(counts);
}
