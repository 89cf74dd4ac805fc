// Five writers into three destinations while one destination is killed (its
// socket file left behind) and another is stopped for 5 s.  Every write's
// duration is recorded.  A writer is held once by the killed destination,
// for the full budget of connection attempts; after that, no write to it is
// held longer than one attempt, until it is back.  The live destination gets
// every event; the stopped one, once resumed, and the restarted one get
// events again on the next writes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "load_fixture.h"

using namespace bxload;

namespace {

constexpr int kWriters = 5;
constexpr int kWriterProtocol[kWriters] = {0, 4, 5, 0, 4};  // writers may share a source protocol
constexpr int kDests = 3;
enum Dest { kKilled, kStopped, kLive };
constexpr int kDestProtocol[kDests] = {3, 2, 1};
const char *const kDestName[kDests] = {"killed", "stopped", "live"};
constexpr int kLen = 8;
constexpr uint32_t kOneAttemptUs = 100000;  // "well under": one attempt takes microseconds
constexpr int kStopSeconds = 5;
constexpr int kLongKept = 16;

// Writer w writes destination d through source bytes src_of(w, d); every
// destination has writer w's bytes at dst_of(w).
int src_of(int w, int d) { return 256 * w + 64 * d; }
int dst_of(int w) { return 16 * w; }

// Instances of destination processes: the killed one, its restart, the
// stopped one and the live one each count the events they got, by writer.
enum Instance { kKilledFirst, kKilledAgain, kStoppedOne, kLiveOne, kInstances };

struct LongWrite {
    uint32_t start_ms;
    uint32_t took_us;
};

// The durations of one writer's writes to one destination: their count, the
// longest, and every write held longer than one attempt.
struct Track {
    std::atomic<uint32_t> writes{0};
    std::atomic<uint32_t> max_us{0};
    std::atomic<uint32_t> longs{0};
    LongWrite long_write[kLongKept];
};

struct Shared {
    FailureLog log;
    int64_t base_ms = 0;
    std::atomic<int> stop_writers{0};
    std::atomic<int> stop_dst[kInstances] = {};
    Track track[kWriters][kDests];
    std::atomic<uint32_t> events[kInstances][kWriters] = {};
    uint32_t now_ms() const { return static_cast<uint32_t>(mono_ms() - base_ms); }
};

std::vector<ProtoExchgEntry> table() {
    std::vector<ProtoExchgEntry> entries;
    for (int w = 0; w < kWriters; ++w)
        for (int d = 0; d < kDests; ++d)
            entries.push_back({static_cast<int32_t>(entries.size() + 1), kWriterProtocol[w], src_of(w, d),
                               kDestProtocol[d], dst_of(w), kLen});
    return entries;
}

std::string writer_out(int w) { return "/var/tmp/unreachable-writer" + std::to_string(w) + ".out"; }

int writer_main(Shared &s, int w, bxtest::Pipe &ready, bxtest::Pipe &go) {
    redirect_stdout(writer_out(w));
    if (protoMemInit(kWriterProtocol[w]) != 0) {
        s.log.add("writer %d: protoMemInit(%d) failed", w, kWriterProtocol[w]);
        return 1;
    }
    ready.signal();
    if (go.wait() != 'g') return 1;
    RunQueueWait queue_wait;
    uint8_t data[kLen];
    for (uint32_t pass = 0; s.stop_writers == 0; ++pass) {
        for (int d = 0; d < kDests; ++d) {
            for (int i = 0; i < kLen; ++i) data[i] = static_cast<uint8_t>(pass + i);
            const uint32_t start_ms = s.now_ms();
            const int64_t waited = queue_wait.us();
            const int64_t t0 = mono_us();
            const int r = inputMemWrite(src_of(w, d), kLen, data);
            const int64_t took = std::max<int64_t>(0, mono_us() - t0 - (queue_wait.us() - waited));
            if (r != 0) s.log.add("writer %d: inputMemWrite returned %d", w, r);
            Track &t = s.track[w][d];
            const auto us = static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX));
            if (us > t.max_us) t.max_us = us;
            if (us >= kOneAttemptUs) {
                const uint32_t k = t.longs.fetch_add(1);
                if (k < kLongKept) t.long_write[k] = {start_ms, us};
            }
            t.writes.fetch_add(1);
        }
        // Paced, so that the failures against the dead destination do not
        // fill the test's file system with messages.
        usleep(1000);
    }
    return 0;
}

Shared *g_shared;
int g_instance;

void count_event(int *slot) {
    IntercomRangeEvent ev;
    if (intercom_recv_range_event(slot, &ev) <= 0) return;
    for (int i = 0; i < ev.range_count; ++i) {
        const int w = protoGetRangePrivateData(ev.range_ids[i]);
        if (w >= 0 && w < kWriters)
            g_shared->events[g_instance][w].fetch_add(1);
        else
            g_shared->log.add("destination %d: event for range %d", g_instance, ev.range_ids[i]);
    }
}

// A destination process: one range of mode 2 (every write reported) over
// each writer's bytes, then its wait loop until the test stops it, which
// drains its server first.
int destination_main(Shared &s, int instance, int d, bxtest::Pipe &ready) {
    if (d == kStopped) setpgid(0, 0);  // stopped alone, not with the test
    redirect_stdout("/var/tmp/unreachable-destination" + std::to_string(instance) + ".out");
    g_shared = &s;
    g_instance = instance;
    const int p = kDestProtocol[d];
    if (protoMemInit(p) != 0 || intercom_svr_init(p, count_event) != 0) {
        s.log.add("destination %d: set-up failed", instance);
        return 1;
    }
    for (int w = 0; w < kWriters; ++w)
        if (register_mem_out(1, dst_of(w), kLen, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, w) != 0) {
            s.log.add("destination %d: register_mem_out failed", instance);
            return 1;
        }
    register_mem_done();
    ready.signal();
    while (s.stop_dst[instance] == 0) serve_once(10);
    if (!serve_until_drained(20000)) s.log.add("destination %d: not drained", instance);
    return 0;
}

// Waits until done() holds; false after timeout_ms.
template <class Done>
bool wait_until(Done done, int timeout_ms) {
    const int64_t deadline = mono_ms() + timeout_ms;
    while (!done()) {
        if (mono_ms() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uint32_t writes_to(const Shared &s, int w, int d) { return s.track[w][d].writes.load(); }

}  // namespace

TEST(Load, UnreachableDestinationsHoldEachWriterOnce) {
    bxtest::clock_use_real(true);
    Shared *s = shared_new<Shared>();
    s->base_ms = mono_ms();
    struct Release {
        Shared *s;
        ~Release() {
            s->log.report();
            shared_delete(s);
        }
    } release{s};
    bxtest::RunResult loaded = run_loader(table(), "unreachable.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;

    ChildGroup group;
    bxtest::Child dst[kInstances];
    const Dest dest_of[kInstances] = {kKilled, kKilled, kStopped, kLive};
    auto start_destination = [&](int instance) {
        bxtest::Pipe ready;
        dst[instance] = bxtest::spawn([&] { return destination_main(*s, instance, dest_of[instance], ready); });
        group.add(dst[instance]);
        return ready.wait() == 'r';
    };
    for (int instance : {kKilledFirst, kStoppedOne, kLiveOne})
        ASSERT_TRUE(start_destination(instance)) << "destination " << instance << " did not come up";

    bxtest::Child writers[kWriters];
    bxtest::Pipe writer_ready[kWriters], go[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        writers[w] = bxtest::spawn([&, w] { return writer_main(*s, w, writer_ready[w], go[w]); });
        group.add(writers[w]);
        ASSERT_EQ(writer_ready[w].wait(), 'r') << "writer " << w << " did not come up";
    }
    for (int w = 0; w < kWriters; ++w) go[w].signal('g');

    auto every_writer = [&](auto pred) {
        for (int w = 0; w < kWriters; ++w)
            if (!pred(w)) return false;
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return every_writer([&](int w) { return s->events[kLiveOne][w] >= 50; }); }, 20000))
        << "the writers did not get going";

    // The killed destination leaves its socket file: every attempt is refused.
    const uint32_t killed_ms = s->now_ms();
    bxtest::kill_child(dst[kKilledFirst], SIGKILL);
    EXPECT_EQ(bxtest::wait_child(dst[kKilledFirst]), 128 + SIGKILL);
    uint32_t after_budget[kWriters];
    ASSERT_TRUE(wait_until(
        [&] {
            return every_writer([&](int w) {
                // Its budget write has ended (and ended after the kill).
                const Track &t = s->track[w][kKilled];
                return t.longs > 0 && t.long_write[0].start_ms + t.long_write[0].took_us / 1000 >= killed_ms;
            });
        },
        40000))
        << "not every writer spent its budget on the killed destination";
    for (int w = 0; w < kWriters; ++w) after_budget[w] = writes_to(*s, w, kKilled);
    ASSERT_TRUE(wait_until([&] { return every_writer([&](int w) { return writes_to(*s, w, kKilled) >= after_budget[w] + 50; }); },
                           20000))
        << "the writers did not go on writing to the killed destination";

    // The second destination stops for 5 s, then serves again.
    uint32_t before_stop[kWriters];
    bxtest::kill_child(dst[kStoppedOne], SIGSTOP);
    for (int w = 0; w < kWriters; ++w) before_stop[w] = s->events[kStoppedOne][w];
    std::this_thread::sleep_for(std::chrono::seconds(kStopSeconds));
    bxtest::kill_child(dst[kStoppedOne], SIGCONT);

    // The killed destination is started again.
    ASSERT_TRUE(start_destination(kKilledAgain)) << "the restarted destination did not come up";
    EXPECT_TRUE(wait_until(
        [&] {
            return every_writer([&](int w) {
                return s->events[kKilledAgain][w] >= 10 && s->events[kStoppedOne][w] >= before_stop[w] + 10;
            });
        },
        30000))
        << "the resumed and the restarted destinations did not hear from every writer again";

    s->stop_writers = 1;
    for (int w = 0; w < kWriters; ++w) {
        const int st = bxtest::wait_child(writers[w], 60000);
        EXPECT_EQ(st, 0) << "writer " << w << ": " << status_text(st);
    }
    for (int instance : {kKilledAgain, kStoppedOne, kLiveOne}) {
        s->stop_dst[instance] = 1;
        const int st = bxtest::wait_child(dst[instance], 60000);
        EXPECT_EQ(st, 0) << "destination " << instance << ": " << status_text(st);
    }

    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE("writer " + std::to_string(w));
        // Held once by the killed destination, for the whole budget.
        const Track &k = s->track[w][kKilled];
        ASSERT_GE(k.longs.load(), 1u);
        EXPECT_EQ(k.longs.load(), 1u) << "a write to the killed destination after the budget was held "
                                      << k.long_write[std::min<uint32_t>(k.longs, kLongKept) - 1].took_us / 1000
                                      << " ms";
        EXPECT_GE(k.long_write[0].took_us, 9000000u) << "the budget is about ten seconds";
        EXPECT_LT(k.long_write[0].took_us, 15000000u);
        // Held at most while the other was stopped, which is no failed budget.
        const Track &st = s->track[w][kStopped];
        EXPECT_LE(st.longs.load(), 1u);
        EXPECT_LT(st.max_us.load(), static_cast<uint32_t>(kStopSeconds + 3) * 1000000u);
        // The live destination got every write's event.
        EXPECT_EQ(s->events[kLiveOne][w].load(), writes_to(*s, w, kLive));
        EXPECT_LT(s->track[w][kLive].max_us.load(), 1000000u) << "a write to the live destination was held";

        // The writer printed the fixed failure messages, for the budget
        // and for every later write to the killed destination, and nothing
        // else (but the damaged range list a restart that clears its memory
        // under a running write may show).
        const std::string out = read_file(writer_out(w));
        const int lines = count_lines_with(out, "");
        const int failed = count_lines_with(out, "error: intercom_cli_init, 1980. connect fail.\r");
        EXPECT_GT(failed, 1);
        EXPECT_EQ(count_lines_with(out, "error: SendRangeEvent, 1337 fd -1\r"), failed);
        EXPECT_EQ(lines, 2 * failed + count_lines_with(out, "Update_RangeList(1407)")) << out.substr(0, 2000);
    }

    std::printf("unreachable: killed destination at %u ms\n", killed_ms);
    for (int w = 0; w < kWriters; ++w) {
        std::printf("  writer %d (protocol %d):", w, kWriterProtocol[w]);
        for (int d = 0; d < kDests; ++d)
            std::printf("  %s %u writes, longest %.1f ms", kDestName[d], s->track[w][d].writes.load(),
                        static_cast<double>(s->track[w][d].max_us.load()) / 1000.0);
        std::printf("\n");
    }
}
