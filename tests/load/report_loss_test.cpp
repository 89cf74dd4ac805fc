// Reports that must not be lost for good while the gateway runs for months:
// a writer killed while its events wait and started again, a destination
// that stops serving for longer than the client's connection attempts, two
// writers at full speed into one range.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "exchange_scenario.h"

using namespace bxload;

namespace {

// A destination that the test stops (SIGSTOP) runs in a process group of its
// own.  The kernel hangs up a stopped process whose group is orphaned, which
// is what the test's own group is when the tests were started detached from
// a shell; a group whose only member's parent (the test) stays outside it in
// the same session is never orphaned while the test runs.
int stoppable_destination(Scenario &s, const DestinationPlan &plan, bxtest::Pipe &ready, bxtest::Pipe &progress) {
    setpgid(0, 0);
    return destination_main(s, plan, ready, progress, "/var/tmp/destination.out");
}

}  // namespace

// The destination is held up (SIGSTOP) until every writer waits to hand
// over its events; writer 0 is killed there, the destination goes on, and
// a new writer 0 takes over.  Its writes must be reported like any other:
// the ranges the killed writer had queued must not stay marked as queued.
// Every range has had its first report before: a first report that dies
// with its writer is lost, and in modes 0 and 3 nothing reports it later.
TEST_F(FaultScenario, WriterKilledWhileItsEventsWaitAndRestarted) {
    const int seconds = load_seconds(2);
    bxtest::Pipe dst_ready, progress, again_ready, again_go;
    DestinationPlan dplan;
    dplan.signal_after_events = 200;
    dplan.and_every_range = true;
    dplan.once_exactly = false;
    bxtest::Child dst;
    ASSERT_NO_FATAL_FAILURE(
        start_destination(dst, dst_ready, [&] { return stoppable_destination(*s, dplan, dst_ready, progress); }));
    WriterPlan plan;
    plan.seconds = 120;  // until the test stops them
    ASSERT_NO_FATAL_FAILURE(start_writers(plan));
    ASSERT_EQ(progress.wait(), 'e') << "the destination read no 200 events";

    bxtest::kill_child(dst, SIGSTOP);
    const bool held = all_writers_held_for(*s, 300, 15000);
    bxtest::kill_child(writers[0], SIGKILL);
    const int killed = bxtest::wait_child(writers[0]);
    bxtest::kill_child(dst, SIGCONT);
    ASSERT_TRUE(held) << "the writers did not all wait for the stopped destination";
    EXPECT_EQ(killed, 128 + SIGKILL);

    s->writer[0].in_write_since = 0;
    bxtest::Child again = bxtest::spawn([&] { return writer_main(*s, 0, plan, again_ready, again_go); });
    group.add(again);
    ASSERT_EQ(again_ready.wait(), 'r') << "the new writer 0 did not come up";
    again_go.signal('g');
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the load goes on
    s->stop_all = 1;
    const int st = bxtest::wait_child(again, 60000);
    EXPECT_EQ(st, 0) << "the new writer 0 (protocol 0): " << status_text(st);
    expect_writers_ended(*s, writers, 60000);
    const int dst_status = bxtest::wait_child(dst, 60000);
    EXPECT_EQ(dst_status, 0) << "destination (protocol 1): " << status_text(dst_status);
    expect_output_memories(*s);
}

// The destination stops serving (SIGSTOP) for 16 s while the writers run:
// a write waits for it at most the client's connection attempts (about
// 10 s), and once it serves again every range is reported as before.
TEST_F(FaultScenario, StoppedDestinationHoldsNoWriteLongerThanTheConnectionAttempts) {
    bxtest::Pipe dst_ready, progress;
    DestinationPlan dplan;
    dplan.signal_after_events = 200;
    dplan.once_exactly = false;
    bxtest::Child dst;
    ASSERT_NO_FATAL_FAILURE(
        start_destination(dst, dst_ready, [&] { return stoppable_destination(*s, dplan, dst_ready, progress); }));
    WriterPlan plan;
    plan.seconds = 120;  // until the test stops them
    ASSERT_NO_FATAL_FAILURE(start_writers(plan));
    ASSERT_EQ(progress.wait(), 'e') << "the destination read no 200 events";

    bxtest::kill_child(dst, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(16));  // the destination hangs this long
    bxtest::kill_child(dst, SIGCONT);
    std::this_thread::sleep_for(std::chrono::seconds(1));   // and serves again under load
    s->stop_all = 1;
    expect_writers_ended(*s, writers, 60000);
    const int dst_status = bxtest::wait_child(dst, 60000);
    EXPECT_EQ(dst_status, 0) << "destination (protocol 1): " << status_text(dst_status);
    expect_output_memories(*s);
    for (int w = 0; w < kWriters; ++w)
        // The attempts take about 10 s; the margin is for a loaded machine,
        // and stays well below the 16 s the destination is stopped.
        EXPECT_LT(s->writer[w].max_write_us.load(), 14000000u)
            << "writer " << w << " (protocol " << kWriterProtocol[w] << ") was held "
            << s->writer[w].max_write_us / 1000 << " ms in one write";
}

namespace {

uint32_t g_reports[3] = {};  // ids seen per range
void count_ids(const IntercomRangeEvent &ev) {
    for (int i = 0; i < ev.range_count; ++i)
        if (ev.range_ids[i] >= 0 && ev.range_ids[i] < 3) ++g_reports[ev.range_ids[i]];
}

}  // namespace

// Two writers at full speed into the same destination bytes, covered by
// ranges of modes 1, 2 and 4.  Once both have finished, no range may be
// left marked as queued, and the next changing write is reported.
TEST(Load, TwoWritersIntoOneRangeKeepItReported) {
    const int seconds = load_seconds(3);
    bxtest::clock_use_real(true);
    ScenarioRun run;
    Scenario *s = run.s;
    bxtest::RunResult loaded = run_loader({{0x1, 0, 0, kDst, 0, 8}, {0x2, 2, 0, kDst, 0, 8}}, "shared.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    static constexpr int kModes[] = {1, 2, 4};

    ChildGroup group;
    bxtest::Pipe dst_ready, writers_ready, go, last_write, last_done;
    bxtest::Child dst = bxtest::spawn([&] {
        redirect_stdout("/var/tmp/destination.out");
        FailureLog &log = s->log;
        bxtest::received().on_event = count_ids;
        if (protoMemInit(kDst) != 0 || intercom_svr_init(kDst, bxtest::record_event) != 0) return 1;
        for (int mode : kModes)
            if (register_mem_out(mode, 0, 8, mode, nullptr, 0, 0, 0) != 0) return 1;
        register_mem_done();
        dst_ready.signal('r');
        while (s->writer[0].done + s->writer[1].done < 2) serve_once(10);
        if (!serve_until_drained(10000)) log.add("destination: connections left open");
        for (int id = 0; id < 3; ++id) {
            const uint32_t state = protoGetMemRange(id)->state;
            if ((state & BUSXCHG_STATE_QUEUED) != 0)
                log.add("protocol 1 range %d (bytes 0..7, mode %d): state 0x%x after both writers finished: marked "
                        "as queued, though no writer has it queued",
                        id, kModes[id], state);
        }
        // One more write, changing all 8 bytes: modes 1 and 2 are reported
        // once, mode 4 once per byte.
        std::fill(std::begin(g_reports), std::end(g_reports), 0u);
        last_write.signal('w');
        for (int64_t deadline = mono_ms() + 10000; last_done.wait(0) != 'd';) {
            if (mono_ms() > deadline) {
                log.add("destination: the last write did not end");
                break;
            }
            serve_once(10);
        }
        if (!serve_until_drained(10000)) log.add("destination: connections left open");
        static constexpr uint32_t kWant[] = {1, 1, 8};
        for (int id = 0; id < 3; ++id)
            if (g_reports[id] != kWant[id])
                log.add("protocol 1 range %d (bytes 0..7, mode %d): reported %u times after the last write, want %u",
                        id, kModes[id], g_reports[id], kWant[id]);
        return 0;
    });
    group.add(dst);
    ASSERT_EQ(dst_ready.wait(), 'r') << "the destination did not come up";

    bxtest::Child writers[2];
    for (int i = 0; i < 2; ++i) {
        writers[i] = bxtest::spawn([&, i] {
            redirect_stdout(writer_output(i));
            if (protoMemInit(i == 0 ? 0 : 2) != 0) return 1;
            writers_ready.signal('r');
            if (go.wait() != 'g') return 1;
            uint8_t data[8];
            uint32_t n = static_cast<uint32_t>(i) << 16;
            for (int64_t end = mono_ms() + 1000 * seconds; mono_ms() < end;) {
                for (uint8_t &b : data) b = static_cast<uint8_t>((++n * 7) & 0x7f);  // never the last value below
                inputMemWrite(0, 8, data);
                s->writer[i].writes.fetch_add(1);
            }
            s->writer[i].done = 1;
            if (i != 0) return 0;
            if (last_write.wait(60000) != 'w') return 1;
            for (uint8_t &b : data) b = 0xee;  // above 0x7f: no writer wrote it before
            inputMemWrite(0, 8, data);
            last_done.signal('d');
            return 0;
        });
        group.add(writers[i]);
    }
    for (int i = 0; i < 2; ++i) ASSERT_EQ(writers_ready.wait(), 'r') << "a writer did not come up";
    go.signal('g');
    go.signal('g');
    for (int i = 0; i < 2; ++i) {
        const int st = bxtest::wait_child(writers[i], 1000 * (seconds + 60));
        EXPECT_EQ(st, 0) << "writer " << i << ": " << status_text(st);
    }
    const int st = bxtest::wait_child(dst, 60000);
    EXPECT_EQ(st, 0) << "destination (protocol 1): " << status_text(st);
    std::printf("load: two writers into one range: %u and %u writes in %d s\n", s->writer[0].writes.load(),
                s->writer[1].writes.load(), seconds);
}
