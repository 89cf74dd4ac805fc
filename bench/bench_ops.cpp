// Wall-clock times of the library operations next to their floors, with
// Google Benchmark.  Every operation comes from all_ops(), the same list the
// instruction counter runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "world.h"

using namespace bxbench;

namespace {

void run_op(benchmark::State &state, const Op &op) {
    op.setup();
    int i = 0;
    if (op.prepare) {
        for (auto _ : state) {
            op.prepare(i);
            auto t0 = std::chrono::steady_clock::now();
            op.run(i);
            benchmark::ClobberMemory();
            auto t1 = std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
            ++i;
        }
    } else {
        for (auto _ : state) {
            op.run(i++);
            benchmark::ClobberMemory();
        }
    }
    act_as(kWriter);
}

}  // namespace

int main(int argc, char **argv) {
    system_up();
    setup_readers();
    static OwnerLog *log = static_cast<OwnerLog *>(shared_alloc(sizeof(OwnerLog)));
    OwnerOptions options;
    options.protocol = kDest;
    pid_t owner = start_owner(options, log);

    static const std::vector<Op> ops = all_ops();
    for (const Op &op : ops) {
        auto *b = benchmark::RegisterBenchmark(op.name.c_str(), [&op](benchmark::State &st) { run_op(st, op); });
        b->Unit(benchmark::kMicrosecond);
        // Operations with a costly unmeasured preparation run a fixed number
        // of times; the rest until their measured time is long enough.
        if (op.prepare) b->UseManualTime()->Iterations(op.count_iters);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_child(owner);
    if (log->bad_reads != 0) {
        std::fprintf(stderr, "bench: the owner had %d failed reads\n", static_cast<int>(log->bad_reads));
        return 1;
    }
    return 0;
}
