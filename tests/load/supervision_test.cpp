// Supervision under load: five writers keep their supervised bytes fresh at
// full speed; one of them stops, and exactly its bytes fall back once their
// time-out has passed, while the other writers' bytes stay fresh.  Run in
// both clock modes (every process of the test in the same one).
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "clock_modes.h"
#include "exchange_scenario.h"

using namespace bxload;

namespace {

constexpr int kTimeoutMs = 1000;
constexpr int kStopped = 2;       // the writer that stops (protocol 3)
constexpr int kMarginMs = 200;    // reads this close to the deadline prove nothing
constexpr int kReadEveryMs = 50;

struct SupervisionFigures {
    std::atomic<uint32_t> reads_before{0};   // reads of the stopped bytes before their deadline
    std::atomic<uint32_t> reads_after{0};    // ... after it
    std::atomic<int32_t> first_expiry_ms{-1};  // time after the last write at the first expired read
    std::atomic<uint32_t> fresh_reads{0};    // reads of the running writers' bytes
};

// The destination: serves events and reads every writer's bytes every 50 ms.
int supervised_destination(Scenario &s, SupervisionFigures &fig, bxtest::Pipe &ready, bxtest::Pipe &progress) {
    redirect_stdout("/var/tmp/destination.out");
    DestinationPlan plan;
    plan.timeout_ms = kTimeoutMs;
    Destination d(s, plan);
    if (!d.start()) {
        ready.signal('f');
        return 1;
    }
    ready.signal('r');
    FailureLog &log = s.log;
    const WriterState &stopped = s.writer[kStopped];
    bool signalled = false;
    int64_t next_read = mono_ms();
    while (!s.abort) {
        d.serve(10);
        if (s.stop_all) {  // no more reads; the last events come in
            bool all_done = true;
            for (const WriterState &w : s.writer) all_done = all_done && w.done;
            if (all_done) break;
            continue;
        }
        if (mono_ms() < next_read) continue;
        next_read = mono_ms() + kReadEveryMs;
        for (int w = 0; w < kWriters; ++w) {
            uint8_t got[kRegionLen];
            int32_t age = 0;
            // The read's own clock reading lies between these two.
            const int32_t before = sys_clock_ms();
            const int r = outputMemRead(region_dst(w), kRegionLen, got, &age);
            const int32_t now = sys_clock_ms();
            const int32_t old = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(age));
            if (w != kStopped || !stopped.done) {
                fig.fresh_reads.fetch_add(1);
                if (r != 0)
                    log.add("writer %d (protocol %d), running: outputMemRead of its bytes returned %d", w,
                            kWriterProtocol[w], r);
                for (int j = 0; j < kRegionLen; ++j)
                    if (got[j] == fallback_of(region_dst(w) + j)) {
                        log.add("protocol 1 byte %d (range %d, writer %d): fell back while its writer runs",
                                region_dst(w) + j, small_range_of(region_dst(w) + j), w);
                        break;
                    }
                if (old > kTimeoutMs)
                    log.add("writer %d (protocol %d), running: the age of its bytes is %d ms", w, kWriterProtocol[w],
                            old);
                continue;
            }
            // Its region is written in one call per entry, and a writer can
            // wait for long between them: no byte of it may expire before
            // the time-out has passed since the oldest entry's last write
            // began, and every byte must have expired once it has passed
            // since the last write ended.
            const int32_t since_oldest = static_cast<int32_t>(static_cast<uint32_t>(now) -
                                                              static_cast<uint32_t>(stopped.oldest_write_ms.load()));
            const int32_t since = static_cast<int32_t>(static_cast<uint32_t>(before) -
                                                       static_cast<uint32_t>(stopped.last_write_ms.load()));
            if (r == 1 && fig.first_expiry_ms < 0) fig.first_expiry_ms = since_oldest;
            if (since_oldest < kTimeoutMs - kMarginMs) {
                fig.reads_before.fetch_add(1);
                if (r != 0) log.add("writer %d stopped %d ms ago: outputMemRead returned %d before the time-out", w,
                                    since_oldest, r);
                for (int j = 0; j < kRegionLen; ++j) {
                    const int n = region_dst(w) + j;
                    if (got[j] == s.expect[n]) continue;
                    log.add("protocol 1 byte %d (range %d, writer %d) %d ms after its last write: want 0x%02x got 0x%02x",
                            n, small_range_of(n), w, since_oldest, s.expect[n], got[j]);
                    break;
                }
            } else if (since > kTimeoutMs + kMarginMs / 2) {
                fig.reads_after.fetch_add(1);
                if (r != 1) log.add("writer %d stopped %d ms ago: outputMemRead returned %d, want 1", w, since, r);
                for (int j = 0; j < kRegionLen; ++j) {
                    const int n = region_dst(w) + j;
                    if (got[j] == fallback_of(n)) continue;
                    log.add("protocol 1 byte %d (range %d, writer %d) %d ms after its last write: want the fallback "
                            "0x%02x got 0x%02x",
                            n, small_range_of(n), w, since, fallback_of(n), got[j]);
                    break;
                }
                if (old < since - kMarginMs / 2)
                    log.add("writer %d stopped %d ms ago: the age of its bytes is only %d ms", w, since, old);
            }
        }
        if (!signalled && fig.reads_after >= 5) {
            // The whole output memory: the stopped writer's bytes have fallen
            // back, the running writers' bytes are fresh, the rest is 0.
            uint8_t all[BUSXCHG_OUT_MEM_SIZE];
            const int r = outputMemRead(0, BUSXCHG_OUT_MEM_SIZE, all, nullptr);
            if (r != 1) log.add("destination: outputMemRead of the whole output memory returned %d, want 1", r);
            for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
                const int w = writer_of_dst(n);
                const bool ok = w == kStopped ? all[n] == fallback_of(n) : w >= 0 ? all[n] < 0x80 : all[n] == 0;
                if (!ok) {
                    log.add("protocol 1 byte %d (writer %d): 0x%02x in the whole read", n, w, all[n]);
                    break;
                }
            }
            progress.signal('f');
            signalled = true;
        }
    }
    if (s.abort) return 1;
    if (fig.reads_before == 0) log.add("destination: no read of the stopped writer's bytes before their time-out");
    d.finish();
    return 0;
}

}  // namespace

// Parameter: the clock mode, inherited by every process forked here.
class Supervision : public ScenarioTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        ASSERT_EQ(busxchg_set_clock_mode(GetParam()), 0);
        ScenarioTest::SetUp();
    }
    void TearDown() override { busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE); }
};

TEST_P(Supervision, StoppedWriterFallsBackOthersStayFresh) {
    const int seconds = load_seconds(1);
    SupervisionFigures *fig = shared_new<SupervisionFigures>();
    bxtest::Pipe dst_ready, progress;
    bxtest::Child dst;
    ASSERT_NO_FATAL_FAILURE(
        start_destination(dst, dst_ready, [&] { return supervised_destination(*s, *fig, dst_ready, progress); }));
    WriterPlan plan;
    plan.seconds = 120;  // until the test stops them
    plan.whole_region = true;
    plan.final_writes = false;
    ASSERT_NO_FATAL_FAILURE(start_writers(plan));

    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // all of them under load
    s->writer[kStopped].stop = 1;
    const int stopped_status = bxtest::wait_child(writers[kStopped]);
    EXPECT_EQ(stopped_status, 0) << "writer " << kStopped << ": " << status_text(stopped_status);
    EXPECT_EQ(progress.wait(30000), 'f') << "the stopped writer's bytes never fell back";
    s->stop_all = 1;
    expect_writers_ended(*s, writers, 60000);
    const int st = bxtest::wait_child(dst, 60000);
    EXPECT_EQ(st, 0) << "destination (protocol 1): " << status_text(st);

    expect_output_memories(*s, {kStopped});
    std::printf("supervision (%s clock): time-out %d ms; writer %d stopped after %d s; its bytes first read as expired %d ms "
                "after the oldest of its last writes began\n",
                GetParam() == BUSXCHG_CLOCK_PER_CALL ? "per-call" : "per-byte", kTimeoutMs, kStopped, seconds,
                fig->first_expiry_ms.load());
    std::printf("  %u reads of them before the time-out, %u after; %u reads of the running writers' bytes, all fresh\n",
                fig->reads_before.load(), fig->reads_after.load(), fig->fresh_reads.load());
    EXPECT_GE(fig->first_expiry_ms.load(), kTimeoutMs - kMarginMs);
    shared_delete(fig);
}

INSTANTIATE_TEST_SUITE_P(Clock, Supervision, ::testing::ValuesIn(bxtest::kClockModes), bxtest::clock_mode_param_name);
