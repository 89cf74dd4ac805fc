// More writer processes than an owner has slots: each writer (a process
// of its own acting as protocol 0) writes one byte of its own, back to
// back, into a receiver (protocol 1, one one-byte range per writer, mode
// 2), on the per-message road, the persistent channel and the
// shared-memory channel.  Prints the
// events per second of all writers together, the receiver's CPU time per
// event, and each road's slowest single write, for 4 writers (within the
// eight slots) and for 12.  Rounds take turns over the roads; figures are
// medians over rounds.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "stats.h"
#include "world.h"

using namespace bxbench;

namespace {

// Sizes the per-writer array in Shared, so no writer count used in main may exceed it.
constexpr int kMaxWriters = 12;
constexpr int kEventsEach = 3000;

// The roads, by the receiver's BUSXCHG_CHANNEL.
constexpr int kRoads = 3;
// Indexed by road in step with kRoadName: this one holds the value put in the receiver's
// environment, the other the label in the printed table.
const char *const kChannel[kRoads] = {"per-message", "persistent", "shared-memory"};
const char *const kRoadName[kRoads] = {"per-message road", "persistent channel", "shared-memory channel"};

// Lives in shared memory across the forks. While a round runs each field has one writing process:
// the parent sets quit, the receiver events and its CPU time, and writer w its own slot. That is
// why plain stores are enough without locks; volatile makes the polling loops reread memory.
struct Shared {
    volatile int quit;
    volatile uint64_t events;
    volatile uint64_t receiver_cpu_ns;  // when it stopped
    volatile uint64_t slowest_write_ns[kMaxWriters];
};

// Counts CPU time of the whole calling process, so time the receiver spends asleep in select does
// not add to it.
uint64_t cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

Shared *g_sh;

// Adds the returned count rather than one per call; zero and negative results leave the total
// alone.
void on_readable(int *slot) {
    IntercomRangeEvent ev;
    const int n = intercom_recv_range_event(slot, &ev);
    if (n > 0) g_sh->events = g_sh->events + static_cast<uint64_t>(n);
}

// Returns only once the child has registered its ranges and sent the ready byte, so no writer
// starts before the receiver can take events.
pid_t start_receiver(int road, int writers) {
    int ready[2];
    if (pipe(ready) != 0) std::exit(1);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // Set after the fork, so the parent and the writers it forks later keep their own
        // environment.
        setenv("BUSXCHG_CHANNEL", kChannel[road], 1);
        if (protoMemInit(kDest) != 0) _exit(2);
        for (int w = 0; w < writers; ++w)
            if (register_mem_out(1, w, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0) _exit(2);
        register_mem_done();
        if (intercom_svr_init(kDest, on_readable) != 0) _exit(2);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Taken after setup, which keeps initialisation out of the CPU time per event.
        const uint64_t c0 = cpu_ns();
        while (!g_sh->quit) {
            fd_set set;
            FD_ZERO(&set);
            int max_fd = -1;
            intercom_svr_setup_fd(&set, &max_fd);
            // Bounds the sleep so that quit is noticed within about 20 ms without traffic. Built
            // anew each turn because select may change both the timeout and the set.
            timeval tick{0, 20000};
            if (select(max_fd + 1, &set, nullptr, nullptr, &tick) < 0) {
                if (errno == EINTR) continue;
                _exit(4);
            }
            intercom_svr_chk_fd(&set);
        }
        g_sh->receiver_cpu_ns = cpu_ns() - c0;
        _exit(0);
    }
    close(ready[1]);
    if (!wait_byte(ready[0], 20000)) std::exit(1);
    close(ready[0]);
    return pid;
}

struct Figures {
    double rate, receiver_cpu_us, slowest_ms;
};

Figures one_round(int road, int writers) {
    g_sh->quit = 0;
    g_sh->events = 0;
    for (auto &s : g_sh->slowest_write_ns) s = 0;
    ProtoExchgTable *t = gProtoExchgTablePtr;
    t->entries[0] = {0x100, kWriter, 0, kDest, 0, writers};
    t->max_entry = 1;
    const pid_t receiver = start_receiver(road, writers);
    const uint64_t t0 = now_ns();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            uint64_t slowest = 0;
            for (int k = 0; k < kEventsEach; ++k) {
                // Consecutive values always differ, even at the wrap: k = 254 gives 255, k = 255
                // gives 0, k = 256 gives 1.
                const uint8_t v = static_cast<uint8_t>(k + 1);
                const uint64_t a = now_ns();
                inputMemWrite(w, 1, &v);
                slowest = std::max(slowest, now_ns() - a);
            }
            g_sh->slowest_write_ns[w] = slowest;
            // _exit leaves stdio buffers inherited from the parent unflushed, so table text is not
            // printed twice.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    const uint64_t want = static_cast<uint64_t>(writers) * kEventsEach;
    // The writers have exited, but events may still be on their way. Waits for all of them, 12 *
    // 3000 = 36000 with twelve writers, or until 60 s after t0.
    while (g_sh->events < want && now_ns() - t0 < 60'000'000'000u) {
        timespec ts{0, 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    const uint64_t t1 = now_ns();
    const uint64_t got = g_sh->events;
    g_sh->quit = 1;
    // The receiver stores its CPU time just before exiting, so the figure may be read only after
    // this wait.
    waitpid(receiver, nullptr, 0);
    Figures f{};
    f.rate = static_cast<double>(got) * 1e9 / static_cast<double>(t1 - t0);
    // Nanoseconds to microseconds, then per event; the divisor 1 avoids dividing by zero when
    // nothing arrived.
    f.receiver_cpu_us = static_cast<double>(g_sh->receiver_cpu_ns) / 1000.0 / static_cast<double>(got ? got : 1);
    uint64_t slowest = 0;
    // The cast drops volatile, without which std::max could not deduce one common type.
    for (int w = 0; w < writers; ++w) slowest = std::max(slowest, static_cast<uint64_t>(g_sh->slowest_write_ns[w]));
    f.slowest_ms = static_cast<double>(slowest) / 1e6;
    if (got < want) std::fprintf(stderr, "many_writers: %llu of %llu events arrived\n",
                                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    system_up();
    g_sh = static_cast<Shared *>(shared_alloc(sizeof(Shared)));
    const int counts[] = {4, kMaxWriters};
    std::printf("| writers, road | events/s (all writers) | receiver CPU per event | slowest write |\n");
    std::printf("|---|---|---|---|\n");
    for (int writers : counts) {
        std::vector<double> rate[kRoads], cpu[kRoads], slow[kRoads];
        for (int round = 0; round < rounds; ++round)
            for (int road = 0; road < kRoads; ++road) {
                const Figures f = one_round(road, writers);
                rate[road].push_back(f.rate);
                cpu[road].push_back(f.receiver_cpu_us);
                slow[road].push_back(f.slowest_ms);
            }
        for (int road = 0; road < kRoads; ++road)
            std::printf("| %d, %s | %.0fk/s | %.2f µs | %.1f ms |\n", writers, kRoadName[road],
                        median(rate[road]) / 1e3, median(cpu[road]), median(slow[road]));
    }
    return 0;
}
