#include "write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mapping.h"
#include "options.h"
#include "segment_access.h"
#include "ticker.h"

namespace xchgsend {

namespace {

// For a refusal: which group's members have access to the segment.
std::string refusal_hint(int error, int key) { return error == EACCES ? tools::refusal_hint(key) : std::string(); }

}  // namespace

// Sleeps an hour at most at a time, so that every wait fits the system's
// time_t, however far ahead at lies.
bool sleep_until(int64_t at) {
    constexpr int64_t kStepNs = int64_t{3600} * 1000000000;
    while (!tools::stop_requested()) {
        const int64_t now = tools::monotonic_ns();
        if (now >= at) return true;
        tools::wait_for_stop(std::min(at - now, kStepNs));
    }
    return false;
}

// The delivery budget is set after attaching, which applies the environment's.
bool attach_as(int protocol) {
    if (protoMemAttach(protocol) == 0) return busxchg_set_connect_budget_ms(g_wait_ms) == 0;
    const int error = errno;
    std::string hint = refusal_hint(error, BUSXCHG_TABLE_KEY);
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS && hint.empty(); ++i) hint = refusal_hint(error, BUSXCHG_MEM_KEY_BASE + i);
    std::fprintf(stderr, "xchgsend: cannot attach the system as protocol %d: %s%s\n", protocol, std::strerror(error),
                 hint.c_str());
    return false;
}

bool check_request(const ProtoExchgTable *table, int src, int64_t offset, int64_t size, bool verbose) {
    std::vector<tools::Applied> applied = tools::applying(*table, src, offset, size);
    std::string why = tools::refusal(applied, src, offset, size);
    if (!why.empty()) {
        std::fprintf(stderr, "xchgsend: %s; nothing written\n", why.c_str());
        return false;
    }
    if (verbose)
        for (const tools::Applied &a : applied) std::printf("xchgsend: %s\n", tools::describe(a, src, offset).c_str());
    std::fflush(stdout);  // said before the write, also into a pipe
    return true;
}

}  // namespace xchgsend
