// Five writers at full speed into one destination through a full table,
// for BUSXCHG_LOAD_SECONDS (10 by default), the destination's wait loop
// reading every event.  Afterwards: the output memory holds exactly each
// writer's last values; every range of mode 1, 2 or 4 was reported after
// its last write (its read on an event showed the final marker values);
// ranges of modes 0 and 3, reported on their first write only, were
// reported exactly once, and are left out of the after-the-last-write
// check; ranges no entry reaches were never reported; no range is left
// marked or queued; no process crashed or printed anything; the
// destination has as many descriptors open as at its start.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "exchange_scenario.h"

using namespace bxload;

TEST_F(LoadScenario, FiveWritersAtFullSpeedIntoOneDestination) {
    const int seconds = load_seconds(10);
    bxtest::Pipe dst_ready, progress;
    bxtest::Child dst;
    ASSERT_NO_FATAL_FAILURE(start_destination(dst, dst_ready, [&] {
        return destination_main(*s, DestinationPlan{}, dst_ready, progress, "/var/tmp/destination.out");
    }));
    WriterPlan plan;
    plan.seconds = seconds;
    const int64_t t0 = mono_ms();
    ASSERT_NO_FATAL_FAILURE(start_writers(plan));
    expect_writers_ended(*s, writers, 1000 * (seconds + 60));
    const int64_t writing_ms = mono_ms() - t0;
    const int dst_status = bxtest::wait_child(dst, 60000);
    EXPECT_EQ(dst_status, 0) << "destination (protocol 1): " << status_text(dst_status);

    expect_output_memories(*s);
    EXPECT_EQ(s->dst_fds_end.load(), s->dst_fds_start.load()) << "destination descriptors at the start and at the end";
    for (int w = 0; w < kWriters; ++w) {
        const std::string out = read_file(writer_output(w));
        EXPECT_EQ(out, "") << "writer " << w << " (protocol " << kWriterProtocol[w] << ") printed";
    }
    EXPECT_EQ(read_file("/var/tmp/destination.out"), "") << "the destination printed";

    uint32_t writes = 0, longest_us = 0;
    std::printf("load: %d s of writing (%.1f s with the last writes), 5 writers, %d table entries, %zu ranges\n",
                seconds, static_cast<double>(writing_ms) / 1000.0, BUSXCHG_MAX_ENTRIES,
                range_layout(0).size());
    for (int w = 0; w < kWriters; ++w) {
        const WriterState &ws = s->writer[w];
        writes += ws.writes;
        longest_us = std::max(longest_us, ws.max_write_us.load());
        std::printf("  writer %d (protocol %d): %u writes, longest %.1f ms\n", w, kWriterProtocol[w],
                    ws.writes.load(), static_cast<double>(ws.max_write_us.load()) / 1000.0);
    }
    std::printf("  %u writes in all (%.0f per second), %u events with %u range ids read by the destination\n",
                writes, static_cast<double>(writes) * 1000.0 / static_cast<double>(writing_ms > 0 ? writing_ms : 1),
                s->events.load(), s->ids.load());
    std::printf("  longest write %.1f ms; destination descriptors %d at the start, %d at the end\n",
                static_cast<double>(longest_us) / 1000.0, s->dst_fds_start.load(), s->dst_fds_end.load());
    for (int w = 0; w < kWriters; ++w) EXPECT_GT(s->writer[w].writes.load(), 100u) << "writer " << w << " hardly wrote";
}
