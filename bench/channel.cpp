// The three channels of a range event side by side, beside five floors
// built here: a writer (this process, protocol 0) writes 8 bytes that go to one
// 8-byte range (mode 2) of each destination; each destination is a process
// of its own that wakes in its wait loop, reads the event and the range's
// bytes, and stamps the time.
//
//   per-message the library, receiver not opted in (a connection per event)
//   persistent  the library, receiver opted in (BUSXCHG_CHANNEL=persistent)
//   shared-mem  the library, receiver opted in (BUSXCHG_CHANNEL=shared-memory)
//   floor/sock  one persistent Unix stream connection: the writer makes the
//               input write of the library's floor (copy, stamp, mark;
//               world.h) and sends the event, 38 bytes; the receiver
//               selects, reads what waits (up to 4096 bytes) in one read,
//               and copies 8 out per whole message
//   floor/futex shared memory and a futex: the writer copies the bytes and
//               bumps a sequence word, waking the receiver if it sleeps
//   floor/efd   shared memory and an eventfd: as the futex floor, but the
//               receiver sleeps in select on an eventfd the writer writes
//   floor/ring-futex, floor/ring-efd  the same work as the shared-memory
//               channel with the least code: the writer makes the floor's
//               input write, puts each event's range id into a ring of 32
//               records in memory shared with its one receiver and wakes
//               it, as above, only while it sleeps; the receiver takes every
//               record and copies the range's bytes.  The futex and eventfd
//               floors count a word and copy once per wake-up, whatever was
//               written meanwhile: they carry no event and make no input
//               write, and show what the wake-up alone costs.
//
// Writer on CPU 0, receivers on CPU 1 (when there are two).  Rounds take
// turns over the mechanisms, so a change of the machine's load falls on
// all; every figure is the median over rounds.  Prints a markdown table.
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "stats.h"
#include "world.h"

using namespace bxbench;

namespace {

enum Mech {
    kPerMessage,
    kPersistent,
    kSharedMemory,
    kFloorSock,
    kFloorFutex,
    kFloorEventfd,
    kFloorRingFutex,
    kFloorRingEventfd,
    kMechs
};
const char *const kMechName[kMechs] = {"library, per-message road (a connection per event)",
                                       "library, persistent channel (opted in)",
                                       "library, shared-memory channel (opted in)",
                                       "floor: persistent Unix stream socket",
                                       "floor: shared memory + futex wake",
                                       "floor: shared memory + eventfd wake",
                                       "floor: the same write, ids in a shared ring + futex wake",
                                       "floor: the same write, ids in a shared ring + eventfd wake"};

bool is_library(Mech m) { return m == kPerMessage || m == kPersistent || m == kSharedMemory; }
bool is_ring_floor(Mech m) { return m == kFloorRingFutex || m == kFloorRingEventfd; }
bool uses_eventfd(Mech m) { return m == kFloorEventfd || m == kFloorRingEventfd; }

constexpr int kWarm = 30;
constexpr int kMsgSize = BUSXCHG_EVENT_HDR_SIZE + 4;  // an event of one id
constexpr const char *kFloorPathFmt = "/var/tmp/bench_chan.%d.sock";
constexpr uint32_t kFloorRecords = 32;  // as many as the library's ring holds

// A record of the ring floors: one event.
struct FloorRecord {
    uint32_t seq;  // index + 1 once written
    int32_t id;
    int32_t bit_offset;
    int32_t bit_size;
};

// What a receiver shares with the writer.
// The floors' words as the library's ring has its own: what the writer
// moves on, and what the receiver writes, on cache lines of their own.
struct Shared {
    volatile uint64_t events;
    volatile uint64_t last_ns;
    volatile uint64_t cpu_at_warm_ns;  // the receiver's CPU time when event kWarm was handled
    volatile uint64_t cpu_last_ns;
    alignas(64) uint32_t seq;          // futex and eventfd floors: events written
    uint32_t head;                     // ring floors: records written
    alignas(64) uint32_t sleeping;     // shared-memory floors: the receiver waits
    uint32_t tail;                     // ring floors: records taken
    uint32_t waiters;                  // ring floors: the writer waits for room
    alignas(64) FloorRecord ring[kFloorRecords];
    uint64_t stamps[4096];
};

uint64_t cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void pin(int cpu) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

long futex(volatile uint32_t *word, int op, uint32_t value) {
    return syscall(SYS_futex, const_cast<uint32_t *>(word), op, value, nullptr, nullptr, 0);
}

// ---- receivers ---------------------------------------------------------------

Shared *g_sh;

// The writer's view of each destination's floor receiver.
struct FloorDest {
    Shared *sh;
    int efd;   // floor/efd, floor/ring-efd; -1 none
    int sock;  // floor/sock
};
FloorDest g_dest[BUSXCHG_MAX_PROTOCOLS];
int g_ack_fd;
uint64_t g_ack_every;
uint8_t g_copy[8];

void handled() {
    const uint64_t t = now_ns();
    const uint64_t k = g_sh->events;
    if (k < 4096) g_sh->stamps[k] = t;
    g_sh->last_ns = t;
    g_sh->events = k + 1;
    // The CPU clock is a system call: read where a figure needs it (the
    // warm-up's end and each answer, the last event of a rate round among
    // them), so that it does not weigh on every event of every receiver.
    if (k + 1 == kWarm) g_sh->cpu_at_warm_ns = cpu_ns();
    if (g_ack_every > 0 && (k + 1) % g_ack_every == 0) {
        g_sh->cpu_last_ns = cpu_ns();
        char c = 'a';
        if (write(g_ack_fd, &c, 1) != 1) _exit(3);
    }
}

// A protocol process that keeps its connections until they end.
void lib_on_readable(int *slot) {
    IntercomRangeEvent ev;
    const int n = intercom_recv_range_event(slot, &ev);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i)
        if (MemRange *r = protoGetMemRange(ev.range_ids[i])) outputMemRead(r->start, 8, g_copy, nullptr);
    handled();
}

[[noreturn]] void lib_receiver(int protocol, Mech m, int ready_fd) {
    if (m == kPersistent) setenv("BUSXCHG_CHANNEL", "persistent", 1);
    if (m == kSharedMemory) setenv("BUSXCHG_CHANNEL", "shared-memory", 1);
    if (protoMemInit(protocol) != 0 || register_mem_out(1, 0, 8, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0)
        _exit(2);
    register_mem_done();
    if (intercom_svr_init(protocol, lib_on_readable) != 0) _exit(2);
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        int max_fd = -1;
        intercom_svr_setup_fd(&set, &max_fd);
        if (select(max_fd + 1, &set, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            _exit(4);
        }
        intercom_svr_chk_fd(&set);
    }
}

std::string floor_path(int protocol) {
    char p[64];
    std::snprintf(p, sizeof p, kFloorPathFmt, protocol);
    return p;
}

// A floor receiver's protocol memory with the one range the floor's input
// write marks.
void register_range(int protocol) {
    if (protoMemInit(protocol) != 0 || register_mem_out(1, 0, 8, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0)
        _exit(2);
    register_mem_done();
}

[[noreturn]] void sock_receiver(int protocol, int ready_fd) {
    register_range(protocol);
    const uint8_t *out = mem_of(protocol)->output_mem;
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, floor_path(protocol).c_str());
    unlink(a.sun_path);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) _exit(2);
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    int cfd = accept(lfd, nullptr, nullptr);
    // As an ordinary stream reader reads: what waits, in one read, handed
    // on a whole message at a time, the rest kept for the next read.
    uint8_t buf[4096];
    size_t got = 0;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(cfd, &set);
        if (select(cfd + 1, &set, nullptr, nullptr, nullptr) < 0) continue;
        const ssize_t n = read(cfd, buf + got, sizeof buf - got);
        if (n <= 0) _exit(0);
        got += static_cast<size_t>(n);
        size_t at = 0;
        for (; got - at >= static_cast<size_t>(kMsgSize); at += kMsgSize) {
            std::memcpy(g_copy, out, 8);
            handled();
        }
        std::memmove(buf, buf + at, got - at);
        got -= at;
    }
}

// Says the receiver sleeps, then, while *word still holds seen, waits: on
// the sleeping word (futex), which the writer that wakes it takes back
// first, so that a wake-up made before the wait began ends it at once; or
// in select on efd (efd >= 0), whose count it reads away.
void sleep_while(const uint32_t *word, uint32_t seen, int efd) {
    __atomic_store_n(&g_sh->sleeping, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == seen) {
        if (efd < 0) {
            futex(&g_sh->sleeping, FUTEX_WAIT, 1);
        } else {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(efd, &set);
            if (select(efd + 1, &set, nullptr, nullptr, nullptr) > 0) {
                uint64_t count;
                if (read(efd, &count, sizeof count) < 0 && errno != EAGAIN) _exit(4);
            }
        }
    }
    __atomic_store_n(&g_sh->sleeping, 0u, __ATOMIC_SEQ_CST);
}

// The two shared-memory floors: the writer bumps a sequence word and wakes
// the receiver only while it says it sleeps, on the word itself (futex) or
// on an eventfd the receiver selects on (efd >= 0).
[[noreturn]] void shared_memory_receiver(int protocol, int efd, int ready_fd) {
    const uint8_t *out = mem_of(protocol)->output_mem;
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    uint32_t seen = 0;
    for (;;) {
        uint32_t now = __atomic_load_n(&g_sh->seq, __ATOMIC_ACQUIRE);
        if (now == seen) {
            sleep_while(&g_sh->seq, seen, efd);
            continue;
        }
        std::memcpy(g_copy, out, 8);
        // Every update counts, also those a wake-up takes at once.
        while (seen != now) {
            ++seen;
            handled();
        }
    }
}

// The ring floors' receiver: every record taken in order, the range's
// bytes copied.
[[noreturn]] void ring_floor_receiver(int protocol, int efd, int ready_fd) {
    register_range(protocol);
    const uint8_t *out = mem_of(protocol)->output_mem;
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    uint32_t tail = 0;
    for (;;) {
        const uint32_t head = __atomic_load_n(&g_sh->head, __ATOMIC_ACQUIRE);
        if (head == tail) {
            sleep_while(&g_sh->head, tail, efd);
            continue;
        }
        const FloorRecord &rec = g_sh->ring[tail % kFloorRecords];
        if (__atomic_load_n(&rec.seq, __ATOMIC_ACQUIRE) != tail + 1 || rec.id < 0 || rec.id >= BUSXCHG_MAX_RANGES)
            _exit(5);
        std::memcpy(g_copy, out, 8);
        __atomic_store_n(&g_sh->tail, ++tail, __ATOMIC_SEQ_CST);
        // The writer waiting for room is woken once half the ring is free.
        if (head - tail <= kFloorRecords / 2 && __atomic_load_n(&g_sh->waiters, __ATOMIC_SEQ_CST) != 0 &&
            __atomic_exchange_n(&g_sh->waiters, 0u, __ATOMIC_SEQ_CST) != 0)
            futex(&g_sh->tail, FUTEX_WAKE, 1);
        handled();
    }
}

struct Receiver {
    pid_t pid;
    Shared *sh;
    int ack;  // read end
    int sock = -1;  // floor/sock: the writer's connection
    int efd = -1;   // floor/efd, floor/ring-efd: the receiver's eventfd
};

Receiver start(Mech m, int protocol, uint64_t ack_every) {
    Receiver r{};
    r.sh = static_cast<Shared *>(shared_alloc(sizeof(Shared)));
    int ack[2], ready[2];
    if (pipe(ack) != 0 || pipe(ready) != 0) std::exit(1);
    if (uses_eventfd(m)) r.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::fflush(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        pin(1);
        close(ack[0]);
        close(ready[0]);
        g_sh = r.sh;
        g_ack_fd = ack[1];
        g_ack_every = ack_every;
        if (is_library(m)) lib_receiver(protocol, m, ready[1]);
        if (m == kFloorSock) sock_receiver(protocol, ready[1]);
        if (is_ring_floor(m)) ring_floor_receiver(protocol, m == kFloorRingEventfd ? r.efd : -1, ready[1]);
        shared_memory_receiver(protocol, m == kFloorEventfd ? r.efd : -1, ready[1]);
    }
    close(ack[1]);
    close(ready[1]);
    if (!wait_byte(ready[0], 20000)) {
        std::fprintf(stderr, "channel: a receiver did not start\n");
        std::exit(1);
    }
    close(ready[0]);
    r.ack = ack[0];
    if (m == kFloorSock) {
        r.sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, floor_path(protocol).c_str());
        if (connect(r.sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::exit(1);
    }
    g_dest[protocol] = {r.sh, r.efd, r.sock};
    return r;
}

void stop(Receiver &r) {
    if (r.sock >= 0) close(r.sock);
    if (r.efd >= 0) close(r.efd);
    stop_child(r.pid);
    close(r.ack);
    munmap(r.sh, sizeof(Shared));
}

// ---- the writer --------------------------------------------------------------

// Table: input 0..7 of protocol 0 to output 0..7 of destinations 1..n.
void table_to(int n) {
    ProtoExchgTable *t = gProtoExchgTablePtr;
    for (int d = 1; d <= n; ++d) t->entries[d - 1] = {0x100 + d, kWriter, 0, d, 0, 8};
    t->max_entry = n;
}


// Whether the receiver says it sleeps.  The first writer to see it takes
// the word back, as the library's writer does, so that one wake-up is made
// and not one a write until the receiver runs.
bool take_sleeper(Shared *sh) {
    return __atomic_load_n(&sh->sleeping, __ATOMIC_SEQ_CST) != 0 &&
           __atomic_exchange_n(&sh->sleeping, 0u, __ATOMIC_SEQ_CST) != 0;
}

// Wakes the receiver of protocol's floor if it says it sleeps: on its
// sleeping word (futex), or through its eventfd.
void wake_sleeper(int protocol) {
    const FloorDest &d = g_dest[protocol];
    if (!take_sleeper(d.sh)) return;
    if (d.efd < 0) {
        futex(&d.sh->sleeping, FUTEX_WAKE, 1);
    } else {
        const uint64_t one = 1;
        if (write(d.efd, &one, sizeof one) < 0 && errno != EAGAIN) std::exit(1);
    }
}

// The ring floors' writer: each queued range an event in its receiver's
// ring, waiting for room as the library does; a wake-up only while the
// receiver says it sleeps.
void ring_floor_send(int protocol, MemRange *const *queued, int count, int32_t bit_offset, int32_t bit_size) {
    Shared *sh = g_dest[protocol].sh;
    for (int next = count; next > 0;) {
        MemRange *r = queued[--next];
        const uint32_t h = sh->head;
        for (;;) {
            const uint32_t t = __atomic_load_n(&sh->tail, __ATOMIC_ACQUIRE);
            if (h - t < kFloorRecords) break;
            __atomic_store_n(&sh->waiters, 1u, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&sh->tail, __ATOMIC_SEQ_CST) == t) futex(&sh->tail, FUTEX_WAIT, t);
        }
        FloorRecord &rec = sh->ring[h % kFloorRecords];
        rec.id = r->range_id;
        rec.bit_offset = bit_offset;
        rec.bit_size = bit_size;
        __atomic_store_n(&rec.seq, h + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&sh->head, h + 1, __ATOMIC_SEQ_CST);
        floor_sent(r);
    }
    wake_sleeper(protocol);
}

// The socket floor's writer: the queued ranges as events on the one
// connection.
void sock_floor_send(int protocol, MemRange *const *queued, int count, int32_t bit_offset, int32_t bit_size) {
    for (int next = count; next > 0;) {
        uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
        const size_t size = floor_message(msg, queued, &next, bit_offset, bit_size);
        send(g_dest[protocol].sock, msg, size, MSG_NOSIGNAL);
    }
}

// The clock the library's writer runs on (BUSXCHG_CLOCK), which the
// floors' input write then takes too.
const bool g_per_call = [] {
    const char *c = std::getenv("BUSXCHG_CLOCK");
    return c != nullptr && std::strcmp(c, "per-call") == 0;
}();

// One write into every receiver of rs, by mechanism m.
void write_one(Mech m, std::vector<Receiver> &rs, uint64_t i) {
    const uint8_t *data = pattern(static_cast<int>(i));
    if (is_library(m)) {
        inputMemWrite(0, 8, data);
        return;
    }
    if (is_ring_floor(m) || m == kFloorSock) {
        floor_write(0, 8, data, true, g_per_call, m == kFloorSock ? sock_floor_send : ring_floor_send);
        return;
    }
    for (size_t d = 0; d < rs.size(); ++d) {
        const int protocol = static_cast<int>(d) + 1;
        std::memcpy(mem_of(protocol)->output_mem, data, 8);
        __atomic_add_fetch(&rs[d].sh->seq, 1u, __ATOMIC_SEQ_CST);
        wake_sleeper(protocol);
    }
}

struct Figures {
    double lat_median_us, lat_p99_us, rate, writer_cpu_us, reader_cpu_us;
};

void wait_ack(Receiver &r) {
    if (!wait_byte(r.ack, 60000)) {
        std::fprintf(stderr, "channel: a receiver did not answer\n");
        std::exit(1);
    }
}

// One round of mechanism m into one destination: latency, then rate and CPU.
Figures one_round(Mech m, int latency_events, int rate_events) {
    Figures f{};
    table_to(1);
    {
        std::vector<Receiver> rs{start(m, 1, 1)};
        std::vector<uint64_t> lat;
        for (int i = 0; i < kWarm + latency_events; ++i) {
            const uint64_t t0 = now_ns();
            write_one(m, rs, static_cast<uint64_t>(i));
            wait_ack(rs[0]);
            if (i >= kWarm) lat.push_back(rs[0].sh->stamps[i] - t0);
            timespec ts{0, 50 * 1000};  // the receiver goes back to sleep
            nanosleep(&ts, nullptr);
        }
        f.lat_median_us = static_cast<double>(pct(lat, 0.5)) / 1000.0;
        f.lat_p99_us = static_cast<double>(pct(lat, 0.99)) / 1000.0;
        stop(rs[0]);
    }
    {
        const uint64_t total = static_cast<uint64_t>(kWarm + rate_events);
        std::vector<Receiver> rs{start(m, 1, total)};
        for (uint64_t i = 0; i < static_cast<uint64_t>(kWarm); ++i) write_one(m, rs, i);
        while (rs[0].sh->events < static_cast<uint64_t>(kWarm)) sched_yield();
        const uint64_t t0 = now_ns();
        const uint64_t c0 = cpu_ns();
        for (uint64_t i = kWarm; i < total; ++i) write_one(m, rs, i);
        const uint64_t c1 = cpu_ns();
        wait_ack(rs[0]);
        const Shared *sh = rs[0].sh;
        f.rate = static_cast<double>(rate_events) * 1e9 / static_cast<double>(sh->last_ns - t0);
        f.writer_cpu_us = static_cast<double>(c1 - c0) / 1000.0 / rate_events;
        f.reader_cpu_us = static_cast<double>(sh->cpu_last_ns - sh->cpu_at_warm_ns) / 1000.0 / rate_events;
        stop(rs[0]);
    }
    return f;
}

// Writer time per write into n destinations (wall clock, receivers busy
// reading meanwhile).
double fan_out_round(Mech m, int n, int writes) {
    table_to(n);
    std::vector<Receiver> rs;
    const uint64_t total = static_cast<uint64_t>(kWarm + writes);
    for (int d = 1; d <= n; ++d) rs.push_back(start(m, d, total));
    for (uint64_t i = 0; i < static_cast<uint64_t>(kWarm); ++i) write_one(m, rs, i);
    for (Receiver &r : rs)
        while (r.sh->events < static_cast<uint64_t>(kWarm)) sched_yield();
    std::vector<uint64_t> each;
    for (uint64_t i = kWarm; i < total; ++i) {
        const uint64_t t0 = now_ns();
        write_one(m, rs, i);
        each.push_back(now_ns() - t0);
        // One write at a time: the receivers read it before the next.
        for (Receiver &r : rs)
            while (r.sh->events < i + 1) sched_yield();
    }
    for (Receiver &r : rs) wait_ack(r);
    for (Receiver &r : rs) stop(r);
    return static_cast<double>(pct(each, 0.5)) / 1000.0;
}

std::string us(double v) {
    char b[32];
    std::snprintf(b, sizeof b, v < 10 ? "%.2f µs" : "%.1f µs", v);
    return b;
}

std::string per_s(double v) {
    char b[32];
    if (v >= 1e6)
        std::snprintf(b, sizeof b, "%.2fM/s", v / 1e6);
    else
        std::snprintf(b, sizeof b, "%.0fk/s", v / 1e3);
    return b;
}

std::string ratio(double a, double b) {
    char s[32];
    std::snprintf(s, sizeof s, "%.2fx", a / b);
    return s;
}

// The first three figures of /proc/loadavg.
std::string load_average() {
    char b[128] = {};
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return "unknown";
    const bool got = std::fgets(b, sizeof b, f) != nullptr;
    std::fclose(f);
    if (!got) return "unknown";
    std::string s(b);
    size_t end = 0;
    for (int i = 0; i < 3 && end != std::string::npos; ++i) end = s.find(' ', end + (i > 0 ? 1 : 0));
    return s.substr(0, end);
}

// A row of a channel's table against another mechanism: the channel's
// figures over the other's, events/s the other way round (or, with faster,
// how many times the other's the channel makes).
void against(const char *name, const Figures &ch, const Figures &o, bool faster = false) {
    std::printf("| %s | %s | %s | %s%s | %s | %s |\n", name, ratio(ch.lat_median_us, o.lat_median_us).c_str(),
                ratio(ch.lat_p99_us, o.lat_p99_us).c_str(),
                (faster ? ratio(ch.rate, o.rate) : ratio(o.rate, ch.rate)).c_str(), faster ? " faster" : "",
                ratio(ch.writer_cpu_us, o.writer_cpu_us).c_str(), ratio(ch.reader_cpu_us, o.reader_cpu_us).c_str());
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::string load_before = load_average();
    system_up();
    pin(0);

    std::vector<Figures> all[kMechs];
    for (int round = 0; round < rounds; ++round)
        for (int m = 0; m < kMechs; ++m) all[m].push_back(one_round(static_cast<Mech>(m), 300, 20000));
    std::vector<double> fan[kMechs][6];
    for (int round = 0; round < rounds; ++round)
        for (int n = 1; n <= 5; ++n)
            for (int m = 0; m < kMechs; ++m) fan[m][n].push_back(fan_out_round(static_cast<Mech>(m), n, 300));

    Figures med[kMechs];
    for (int m = 0; m < kMechs; ++m) {
        std::vector<double> a, b, c, d, e;
        for (const Figures &f : all[m]) {
            a.push_back(f.lat_median_us);
            b.push_back(f.lat_p99_us);
            c.push_back(f.rate);
            d.push_back(f.writer_cpu_us);
            e.push_back(f.reader_cpu_us);
        }
        med[m] = {median(a), median(b), median(c), median(d), median(e)};
    }

    std::printf("| mechanism | wake-up latency | p99 | events/s | writer CPU per event | reader CPU per event |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int m = 0; m < kMechs; ++m)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", kMechName[m], us(med[m].lat_median_us).c_str(),
                    us(med[m].lat_p99_us).c_str(), per_s(med[m].rate).c_str(), us(med[m].writer_cpu_us).c_str(),
                    us(med[m].reader_cpu_us).c_str());
    const Figures &p = med[kPersistent], &sp = med[kPerMessage], &sm = med[kSharedMemory];
    std::printf("\n| persistent channel against | latency | p99 | events/s (floor / channel) | writer CPU | reader CPU |\n");
    std::printf("|---|---|---|---|---|---|\n");
    against("floor: persistent Unix stream socket (budget ≤1.3x)", p, med[kFloorSock]);
    against("library, per-message road (events/s budget ≥5x)", p, sp, true);

    std::printf("\n| shared-memory channel against | latency | p99 | events/s (other / channel) | writer CPU | reader CPU |\n");
    std::printf("|---|---|---|---|---|---|\n");
    against("floor: shared memory + futex wake", sm, med[kFloorFutex]);
    against("floor: shared memory + eventfd wake", sm, med[kFloorEventfd]);
    against("floor: the same write, ids in a shared ring + futex wake (latency budget ≤1.3x)", sm,
            med[kFloorRingFutex]);
    against("floor: the same write, ids in a shared ring + eventfd wake (events/s at least; CPU ≤1.5x)", sm,
            med[kFloorRingEventfd]);
    against("library, per-message road (events/s budget ≥10x)", sm, sp, true);
    against("library, persistent channel", sm, p);

    std::printf("\n| one write into n destinations, writer time (median) | n = 1 | n = 2 | n = 3 | n = 4 | n = 5 |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int m = 0; m < kMechs; ++m) {
        std::printf("| %s |", kMechName[m]);
        for (int n = 1; n <= 5; ++n) std::printf(" %s |", us(median(fan[m][n])).c_str());
        std::printf("\n");
    }
    std::printf("| persistent channel / floor socket (budget ≤1.3x) |");
    for (int n = 1; n <= 5; ++n)
        std::printf(" %s |", ratio(median(fan[kPersistent][n]), median(fan[kFloorSock][n])).c_str());
    std::printf("\n");
    std::printf("| shared-memory channel / floor futex |");
    for (int n = 1; n <= 5; ++n)
        std::printf(" %s |", ratio(median(fan[kSharedMemory][n]), median(fan[kFloorFutex][n])).c_str());
    std::printf("\n| shared-memory channel / floor: the same write, ids in a ring + futex |");
    for (int n = 1; n <= 5; ++n)
        std::printf(" %s |", ratio(median(fan[kSharedMemory][n]), median(fan[kFloorRingFutex][n])).c_str());
    std::printf("\n\nLoad average (1, 5, 15 min) before: %s; after: %s; %ld cores online.\n", load_before.c_str(),
                load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
