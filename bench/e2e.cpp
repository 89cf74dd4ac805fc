// End-to-end range events: process A (this one, protocol 0) writes 8 bytes;
// process B, the owner of protocol 1, asleep in its wait loop, receives the
// event, reads the reported range with outputMemRead and stamps the time the
// bytes are in its hands.  Beside it the floor: A opens a connection, sends
// the 8 bytes and closes; B selects, accepts, reads and closes.
//
// Without arguments: latency (median, 99th percentile) and sustained events
// per second, printed as "key value" lines.  With --count (under callgrind,
// --collect-atstart=no): instructions per event of A and of B, dumped as
// "op=e2e/KIND/SIDE;n=EVENTS".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "stats.h"
#include "world.h"

using namespace bxbench;

namespace {

constexpr const char *kFloorPath = "/var/tmp/bench_floor.sock";
constexpr int kWarmEvents = 20;

struct Shared {
    OwnerLog log;
    uint64_t *stamps;  // g_max_stamps entries, shared as well
};

Shared *g_shared;
uint64_t g_max_stamps;
bool g_count = false;

void pause_between_events() {
    // Lets B go back to sleep in its wait loop before the next event.
    timespec ts{0, 50 * 1000};
    nanosleep(&ts, nullptr);
}

void reset_log() {
    std::memset(&g_shared->log, 0, sizeof g_shared->log);
}

// Collection in B covers exactly `events` full turns of its loop, from the
// end of event kWarmEvents to the end of event kWarmEvents + events.
std::function<void(uint64_t)> b_counter(const std::string &name, uint64_t events) {
    if (!g_count) return nullptr;
    return [name, events](uint64_t k) {
        if (k == kWarmEvents) CALLGRIND_TOGGLE_COLLECT;
        if (k == kWarmEvents + events) {
            CALLGRIND_TOGGLE_COLLECT;
            std::string tag = "op=" + name + ";n=" + std::to_string(events);
            CALLGRIND_DUMP_STATS_AT(tag.c_str());
        }
    };
}

// ---- the floor's B ----------------------------------------------------------

[[noreturn]] void floor_owner(int ready_fd, int ack_fd, uint64_t ack_every,
                              const std::function<void(uint64_t)> &after_event) {
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kFloorPath);
    unlink(kFloorPath);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 8) != 0)
        _exit(2);
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    close(ready_fd);
    uint8_t buf[8];
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(lfd, &set);
        if (select(lfd + 1, &set, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            _exit(4);
        }
        int cfd = accept(lfd, nullptr, nullptr);
        if (cfd < 0) continue;
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = read(cfd, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(cfd);
        const uint64_t t = now_ns();
        const uint64_t k = g_shared->log.events;
        if (k < g_max_stamps) g_shared->stamps[k] = t;
        g_shared->log.last_ns = t;
        g_shared->log.events = k + 1;
        if (after_event) after_event(k + 1);
        if (ack_every > 0 && (k + 1) % ack_every == 0) {
            c = 'a';
            if (write(ack_fd, &c, 1) != 1) _exit(3);
        }
    }
}

pid_t start_floor_owner(int ack_fd, uint64_t ack_every, const std::function<void(uint64_t)> &after_event) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        floor_owner(ready[1], ack_fd, ack_every, after_event);
    }
    close(ready[1]);
    bool ok = pid > 0 && wait_byte(ready[0], 20000);
    close(ready[0]);
    if (!ok) {
        std::fprintf(stderr, "e2e: the floor's owner did not start\n");
        std::exit(1);
    }
    return pid;
}

void floor_send(const sockaddr_un &addr, const uint8_t *data) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) send(fd, data, 8, MSG_NOSIGNAL);
    close(fd);
}

// ---- one block of events ----------------------------------------------------

struct Block {
    std::vector<uint64_t> latencies;  // ns, per event (latency blocks)
    double rate = 0;                  // events per second (throughput blocks)
};

// lib: through inputMemWrite and the owner's wait loop; else the floor.
// latency: one event at a time, B acks each; else back to back.
Block run_block(bool lib, bool latency, uint64_t events, const std::string &count_name) {
    reset_log();
    int ack[2];
    if (pipe(ack) != 0) std::exit(1);
    const uint64_t total = events + kWarmEvents;
    const uint64_t ack_every = latency ? 1 : total;
    auto after = b_counter(count_name + "/B", events);
    pid_t pid;
    if (lib) {
        OwnerOptions o;
        o.protocol = kDest;
        o.own_registration = true;
        o.ack_every = ack_every;
        o.ack_fd = ack[1];
        o.stamps = g_shared->stamps;
        o.max_stamps = g_max_stamps;
        o.after_event = after;
        pid = start_owner(o, &g_shared->log);
    } else {
        pid = start_floor_owner(ack[1], ack_every, after);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kFloorPath);

    auto send_one = [&](uint64_t i) {
        if (lib)
            inputMemWrite(0, 8, pattern(static_cast<int>(i)));
        else
            floor_send(addr, pattern(static_cast<int>(i)));
    };

    Block b;
    if (latency) {
        b.latencies.reserve(events);
        for (uint64_t i = 0; i < total; ++i) {
            const bool measured = i >= kWarmEvents;
            if (g_count && measured) CALLGRIND_TOGGLE_COLLECT;
            const uint64_t t0 = now_ns();
            send_one(i);
            if (g_count && measured) CALLGRIND_TOGGLE_COLLECT;
            if (!wait_byte(ack[0], 20000)) {
                std::fprintf(stderr, "e2e: no answer from B\n");
                std::exit(1);
            }
            if (measured) b.latencies.push_back(g_shared->stamps[i] - t0);
            pause_between_events();
        }
        if (g_count) {
            std::string tag = "op=" + count_name + "/A;n=" + std::to_string(events);
            CALLGRIND_DUMP_STATS_AT(tag.c_str());
        }
    } else {
        for (uint64_t i = 0; i < kWarmEvents; ++i) send_one(i);
        const uint64_t t0 = now_ns();
        for (uint64_t i = kWarmEvents; i < total; ++i) send_one(i);
        if (!wait_byte(ack[0], 60000)) {
            std::fprintf(stderr, "e2e: B did not receive every event\n");
            std::exit(1);
        }
        b.rate = static_cast<double>(events) * 1e9 / static_cast<double>(g_shared->log.last_ns - t0);
    }
    stop_child(pid);
    close(ack[0]);
    close(ack[1]);
    if (g_shared->log.bad_reads != 0) {
        std::fprintf(stderr, "e2e: outputMemRead failed in B\n");
        std::exit(1);
    }
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    g_count = argc > 1 && std::strcmp(argv[1], "--count") == 0;
    system_up();
    // One entry: the scan of a full table is measured with the input write;
    // here the event path is measured against the bare connection.
    load_table(1, BUSXCHG_OUT_MEM_SIZE, 1);

    const uint64_t per_block = g_count ? 200 : 300;
    const int blocks = g_count ? 1 : 10;
    const uint64_t rate_events = 2000;
    const int rate_blocks = 5;
    g_max_stamps = per_block + kWarmEvents + rate_events;
    g_shared = static_cast<Shared *>(shared_alloc(sizeof(Shared)));
    g_shared->stamps = static_cast<uint64_t *>(shared_alloc(sizeof(uint64_t) * g_max_stamps));

    if (g_count) {
        CALLGRIND_START_INSTRUMENTATION;
        run_block(true, true, per_block, "e2e/lib");
        run_block(false, true, per_block, "e2e/floor");
        CALLGRIND_STOP_INSTRUMENTATION;
        return 0;
    }

    // Blocks of the library and the floor take turns, so that a change in
    // the machine's load falls on both.
    std::vector<uint64_t> lat_lib, lat_floor;
    std::vector<double> rate_lib, rate_floor;
    for (int b = 0; b < blocks; ++b) {
        Block l = run_block(true, true, per_block, "");
        Block f = run_block(false, true, per_block, "");
        lat_lib.insert(lat_lib.end(), l.latencies.begin(), l.latencies.end());
        lat_floor.insert(lat_floor.end(), f.latencies.begin(), f.latencies.end());
    }
    for (int b = 0; b < rate_blocks; ++b) {
        rate_lib.push_back(run_block(true, false, rate_events, "").rate);
        rate_floor.push_back(run_block(false, false, rate_events, "").rate);
    }
    std::printf("events %zu\n", lat_lib.size());
    std::printf("latency_lib_median_ns %llu\n", static_cast<unsigned long long>(pct(lat_lib, 0.5)));
    std::printf("latency_lib_p99_ns %llu\n", static_cast<unsigned long long>(pct(lat_lib, 0.99)));
    std::printf("latency_floor_median_ns %llu\n", static_cast<unsigned long long>(pct(lat_floor, 0.5)));
    std::printf("latency_floor_p99_ns %llu\n", static_cast<unsigned long long>(pct(lat_floor, 0.99)));
    std::printf("rate_events %llu\n", static_cast<unsigned long long>(rate_events));
    std::printf("rate_lib_per_s %.0f\n", median(rate_lib));
    std::printf("rate_floor_per_s %.0f\n", median(rate_floor));
    return 0;
}
