// Instruction counts of the library operations and their floors, for a run
// under callgrind with --collect-atstart=no --instr-atstart=no.  Only the
// measured work is collected; each operation's counts are dumped on their
// own, named "op=NAME;n=ITERATIONS".  Optional arguments select operations
// whose name contains one of them.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "world.h"

using namespace bxbench;

namespace {

bool selected(const std::string &name, int argc, char **argv) {
    if (argc < 2) return true;
    for (int a = 1; a < argc; ++a)
        if (name.find(argv[a]) != std::string::npos) return true;
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    system_up();
    setup_readers();
    OwnerLog *log = static_cast<OwnerLog *>(shared_alloc(sizeof(OwnerLog)));
    OwnerOptions options;
    options.protocol = kDest;
    // Forked before instrumentation starts, so the owner runs at full speed.
    pid_t owner = start_owner(options, log);

    CALLGRIND_START_INSTRUMENTATION;
    for (const Op &op : all_ops()) {
        if (!selected(op.name, argc, argv)) continue;
        op.setup();
        // Warm-up: lazy symbol binding and first-touch effects stay outside.
        for (int w = 0; w < 2; ++w) {
            if (op.prepare) op.prepare(w);
            op.run(w);
        }
        const int n = op.count_iters;
        if (op.prepare) {
            for (int i = 0; i < n; ++i) {
                op.prepare(i);
                CALLGRIND_TOGGLE_COLLECT;
                op.run(i);
                CALLGRIND_TOGGLE_COLLECT;
            }
        } else {
            CALLGRIND_TOGGLE_COLLECT;
            for (int i = 0; i < n; ++i) op.run(i);
            CALLGRIND_TOGGLE_COLLECT;
        }
        std::string tag = "op=" + op.name + ";n=" + std::to_string(n);
        CALLGRIND_DUMP_STATS_AT(tag.c_str());
        act_as(kWriter);
        std::printf("counted %s\n", tag.c_str());
        std::fflush(stdout);
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    stop_child(owner);
    return 0;
}
