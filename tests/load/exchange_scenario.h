// The gateway under load: five writer processes (protocols 0, 2, 3, 4, 5)
// write at full speed into one destination process (protocol 1) through a
// full exchange table, and the destination's wait loop reads every event.
//
// Each writer owns 96 destination bytes, reached through two entries of 48
// bytes; the rest of the 1024 entries never apply.  The destination
// registers ranges in every notify mode over each writer's bytes, some of
// them overlapping, and a few ranges that no writer reaches.  Each writer
// keeps, in memory shared with the test, the last value it wrote to each of
// its destination bytes.  Its last writes put a marker value (never written
// before) into the first byte of every small range, so a range whose read
// after an event shows the final values was reported after its last write.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busxchg.h"
#include "harness.h"
#include "load_fixture.h"

namespace bxload {

constexpr int kDst = 1;
constexpr int kWriters = 5;
inline constexpr int kWriterProtocol[kWriters] = {0, 2, 3, 4, 5};
constexpr int kRegionLen = 96;  // destination bytes of one writer
constexpr int kEntryLen = 48;   // each writer has two entries
constexpr int kSmallLen = 8;    // the small ranges tile the region
constexpr int kSmallRanges = kRegionLen / kSmallLen;

inline int region_dst(int w) { return 64 + 512 * w; }
inline int region_src(int w) { return 16 + 256 * w; }
// The fallback value of supervised destination byte n: never a value a
// writer writes (0x00..0x7f) or a marker.
inline uint8_t fallback_of(int n) { return static_cast<uint8_t>(0xc0 | (n & 0x3f)); }
// The marker of small range k of a writer: its last value, never written before.
inline uint8_t marker_of(int k) { return static_cast<uint8_t>(0x80 | k); }

// The writer whose destination bytes hold n, or -1.
int writer_of_dst(int n);
// The writer whose input range holds source offset off, or -1.
int writer_of_src(int off);

struct RangeSpec {
    int start;
    int len;
    int mode;
    int writer;      // whose bytes it covers, -1 for none
    int timeout_ms;  // 0: not supervised
};

// The destination's ranges, in registration order (range id = index).
std::vector<RangeSpec> range_layout(int timeout_ms);

// The small range (index in range_layout) that holds destination byte n of
// a writer, or -1.
int small_range_of(int n);

// 1024 entries: the writers' ten at the end, before them entries that never
// apply to any write of the test (other offsets, the destination as source,
// protocols not below fieldbus_num, ranges that end just before the writes).
std::vector<ProtoExchgEntry> exchange_table();

struct WriterState {
    std::atomic<uint32_t> writes{0};
    std::atomic<uint32_t> max_write_us{0};    // longest write, less its wait for a processor
    std::atomic<uint32_t> in_write_since{0};  // scenario ms + 1 while inside inputMemWrite, else 0
    std::atomic<int> stop{0};                 // the test asks this writer to stop
    std::atomic<int> done{0};                 // finished writing
    std::atomic<int32_t> last_write_ms{0};    // sys_clock_ms after its last write
    // sys_clock_ms before the last write into each of its entries, the
    // earliest of them: no byte of the region has a time stamp older.
    std::atomic<int32_t> oldest_write_ms{0};
};

// State shared by the test and all its processes.
struct Scenario {
    FailureLog log;
    int64_t base_ms = 0;  // mono_ms() at set-up
    std::atomic<int> stop_all{0};
    std::atomic<int> abort{0};  // a process failed: everybody ends
    WriterState writer[kWriters];
    uint8_t expect[BUSXCHG_OUT_MEM_SIZE] = {};   // last value written to each destination byte
    uint8_t written[BUSXCHG_OUT_MEM_SIZE] = {};  // whether a writer wrote the byte
    // the destination's figures
    std::atomic<uint32_t> events{0};
    std::atomic<uint32_t> ids{0};
    std::atomic<int> dst_fds_start{-1};
    std::atomic<int> dst_fds_end{-1};

    uint32_t now_ms() const { return static_cast<uint32_t>(mono_ms() - base_ms); }
};

// Owns a Scenario for one test; at the end reports what the processes
// logged (after the test's children were ended) and releases it.
struct ScenarioRun {
    Scenario *s;
    ScenarioRun() : s(shared_new<Scenario>()) { s->base_ms = mono_ms(); }
    ~ScenarioRun() {
        s->log.report();
        shared_delete(s);
    }
    ScenarioRun(const ScenarioRun &) = delete;
    ScenarioRun &operator=(const ScenarioRun &) = delete;
};

struct WriterPlan {
    int seconds = 10;           // writing time, unless stopped earlier
    bool whole_region = false;  // each pass writes all 96 bytes (two writes)
    bool final_writes = true;   // end with a whole write and the markers
};

// A writer process: attaches as its protocol, says ready, waits for go, and
// writes until its time is up or it is stopped.  Its standard output goes
// to writer_output(w).  The exit status: 0, or 1 after a logged failure.
int writer_main(Scenario &s, int w, const WriterPlan &plan, bxtest::Pipe &ready, bxtest::Pipe &go);
std::string writer_output(int w);

struct DestinationPlan {
    int timeout_ms = 0;                // supervision of the writers' ranges
    bool once_exactly = true;          // modes 0 and 3: reported exactly once (else at least once)
    uint32_t signal_after_events = 0;  // destination_main signals 'e' after this many events (0: never)
    bool and_every_range = false;      // and once every range a writer reaches was reported
    bool signal_every_writer = false;  // and 'w' once every writer was reported
};

// The destination process's state: its registrations and what its events
// delivered, range by range.
class Destination {
public:
    Destination(Scenario &s, const DestinationPlan &plan);
    ~Destination();
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    // protoMemInit, the server and every registration; false (logged) on failure.
    bool start();
    // One pass of the wait loop; true when extra_fd became readable.
    bool serve(int timeout_ms, int extra_fd = -1);
    // Every writer has had at least one event since start.
    bool every_writer_reported() const;
    // Every range over a writer's bytes was reported at least once.
    bool every_range_reported() const;
    // Every range of mode 1, 2 or 4 over a writer's bytes was last read, on
    // an event, with the final values of its bytes.  Only meaningful once
    // every writer is done.
    bool final_values_reported() const;
    void log_unreported_final_values() const;
    // Drains the server, then checks the report counts, the ranges' state
    // words and the descriptor count.
    void finish();

    const std::vector<RangeSpec> &layout() const { return layout_; }
    uint32_t events() const { return events_; }

private:
    static void on_readable(int *slot);
    void on_event(const IntercomRangeEvent &ev);

    Scenario &s_;
    DestinationPlan plan_;
    std::vector<RangeSpec> layout_;
    std::vector<std::vector<uint8_t>> fallback_;   // the registrations' buffers
    std::vector<std::vector<uint8_t>> last_read_;  // range bytes read on its last event
    std::vector<uint32_t> reports_;                // ids seen per range
    bool writer_seen_[kWriters] = {};
    uint32_t events_ = 0;
    int fds_start_ = -1;
};

// A destination process from start to finish: says ready, serves, signals
// progress as the plan asks; when every writer is done, waits for the final
// reports, drains and checks.  Its output goes to output.
int destination_main(Scenario &s, const DestinationPlan &plan, bxtest::Pipe &ready, bxtest::Pipe &progress,
                     const std::string &output);

// In the test process: starts the five writers (with the scheduling
// policy, when not SCHED_OTHER) and lets them go together; false when one
// did not come up.
bool start_writers(Scenario &s, ChildGroup &group, bxtest::Child (&writers)[kWriters], const WriterPlan &plan,
                   bxtest::Pipe &ready, bxtest::Pipe &go, int policy = 0);

// Waits for every writer (those not yet reaped) and expects exit status 0;
// a writer that failed makes every other process end (abort).
void expect_writers_ended(Scenario &s, bxtest::Child (&writers)[kWriters], int timeout_ms);

// Waits until every writer has been inside one inputMemWrite for at least
// ms milliseconds; false when that did not happen within timeout_ms.
bool all_writers_held_for(const Scenario &s, uint32_t ms, int timeout_ms);

// In the test process, after everything ended: the destination's output
// memory holds exactly the last value each writer wrote (or the fallback
// for the writers in fallen_back), every other byte of every protocol
// memory's output is 0.
void expect_output_memories(const Scenario &s, const std::vector<int> &fallen_back = {});

// The opening the scenario's tests share: every process reads the real
// clock, the loader has set up exchange_table(), then the test starts its
// destination and the five writers.  Children still running at the end are
// ended before the processes' failure log is reported.
class ScenarioTest : public testing::Test {
protected:
    void SetUp() override {
        bxtest::clock_use_real(true);
        bxtest::RunResult loaded = run_loader(exchange_table(), "load.cfg");
        ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    }

    // Starts child as main(), a destination that signals 'r' on ready when
    // it is up, and waits for that.
    template <class Main>
    void start_destination(bxtest::Child &child, bxtest::Pipe &ready, Main main) {
        child = bxtest::spawn(main);
        group.add(child);
        ASSERT_EQ(ready.wait(), 'r') << "the destination did not come up";
    }

    void start_writers(const WriterPlan &plan) {
        ASSERT_TRUE(bxload::start_writers(*s, group, writers, plan, writers_ready, go)) << "a writer did not come up";
    }

    ScenarioRun run;
    Scenario *s = run.s;
    ChildGroup group;
    bxtest::Pipe writers_ready, go;
    bxtest::Child writers[kWriters];
};

// The suites of the scenario's tests: under load, and with a fault.
class LoadScenario : public ScenarioTest {};
class FaultScenario : public ScenarioTest {};

}  // namespace bxload
