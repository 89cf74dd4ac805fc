// The Modbus TCP server beside its floor: a client on loopback reads 10
// input registers (function 4) from
//
//   xchgmodbus  the server of this tree, protocol 1 of a private system,
//               serving the registers from its output memory (supervised,
//               as a gateway's measurements are), which protocol 0 (this
//               process) filled through the exchange table
//   floor       a plain libmodbus server (select loop, modbus_receive,
//               modbus_reply) answering from a local array
//
// and measures the round trip (median and 99th percentile per round, the
// requests taking turns between the two servers) and the requests per
// second of 1 and of 8 clients at once, each client a libmodbus client in
// a thread of its own that sends its next request when the answer came
// (the runs taking turns), so that a change of the machine's load falls on
// both; every figure is the median over rounds.
// Everything runs in private IPC, mount and network namespaces (loopback of
// its own).  Prints a markdown table.
//
//   busxchg_modbus [ROUNDS]     (default 7; bench/run runs it)
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "stats.h"
#include "world.h"

using namespace bxbench;

namespace {

constexpr int kModbusProtocol = 1;  // xchgmodbus; this process is kWriter (0)
constexpr int kRegisters = 10;
constexpr int kXchgPort = 1502;
constexpr int kFloorPort = 1503;
constexpr int kWarm = 50;
constexpr int kLatencyRequests = 600;
constexpr uint64_t kRateNs = 200 * 1000 * 1000;  // each request-rate run
constexpr int kMaxClients = 8;

enum Server { kXchg, kFloor, kServers };
const char *const kServerName[kServers] = {"xchgmodbus", "floor: plain libmodbus server"};
const int kPort[kServers] = {kXchgPort, kFloorPort};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "modbus bench: %s\n", what.c_str());
    std::exit(1);
}

uint16_t register_value(int i) { return static_cast<uint16_t>(0x1200 + 0x0101 * i); }

// A network namespace of its own with loopback up: the servers listen on
// ports no other program of the machine sees.
void private_loopback() {
    if (unshare(CLONE_NEWNET) != 0) die(std::string("cannot enter a network namespace: ") + std::strerror(errno));
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("cannot read the flags of lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die(std::string("cannot bring lo up: ") + std::strerror(errno));
    close(s);
}

// Clients on CPU 0, servers on CPU 1 (when there are two), as on a
// two-core gateway: a round trip is always a wake-up on the other CPU, not
// sometimes one on the same, which alone moves it by half.
void pin(int cpu) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// ---- the floor ------------------------------------------------------------------

// The select loop of a plain libmodbus server over its listening socket and
// its clients; the replies go out at once (TCP_NODELAY, as xchgmodbus does).
[[noreturn]] void floor_loop(modbus_t *ctx, int listen_fd) {
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 0, kRegisters);
    if (map == nullptr) _exit(1);
    for (int i = 0; i < kRegisters; ++i) map->tab_input_registers[i] = register_value(i);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listen_fd, &all);
    int max_fd = listen_fd;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        for (int fd = 0; fd <= max_fd; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listen_fd) {
                const int c = accept(listen_fd, nullptr, nullptr);
                if (c < 0 || c >= FD_SETSIZE) {
                    if (c >= 0) close(c);
                    continue;
                }
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                FD_SET(c, &all);
                max_fd = std::max(max_fd, c);
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}

pid_t start_floor() {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", kFloorPort);
    const int listen_fd = ctx == nullptr ? -1 : modbus_tcp_listen(ctx, kMaxClients + 1);
    if (listen_fd < 0) die(std::string("the floor cannot listen: ") + modbus_strerror(errno));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        pin(1);
        floor_loop(ctx, listen_fd);
    }
    close(listen_fd);
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
    return pid;
}

// ---- xchgmodbus -------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

// Reads the child's output until `line` began a line; false at its end or
// after timeout_ms.
bool wait_line(int fd, const std::string &line, int timeout_ms) {
    std::string seen;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
        if (seen.compare(0, line.size(), line) == 0 || seen.find("\n" + line) != std::string::npos) return true;
    }
}

Child start_xchgmodbus(const char *program) {
    const std::string map_path = "/var/tmp/bench-modbus.map";
    std::ofstream(map_path) << "# ten measurements, supervised\ninput 0 " << kRegisters << " 0 timeout=3600000\n";
    const std::string port = "127.0.0.1:" + std::to_string(kXchgPort);
    // Room for the connections of one run while those of the last are
    // still closing.
    const std::string protocol = std::to_string(kModbusProtocol), clients = std::to_string(2 * kMaxClients);
    const char *argv[] = {program, "--config", "/dev/null", "--protocol", protocol.c_str(), "--map", map_path.c_str(),
                          "--listen", port.c_str(), "--max-clients", clients.c_str(), "--run-dir",
                          "/var/tmp/xchgmodbus", nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    std::fflush(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid < 0) die("fork failed");
    if (c.pid == 0) {
        pin(1);
        dup2(out[1], STDOUT_FILENO);
        execv(program, const_cast<char *const *>(argv));
        std::fprintf(stderr, "modbus bench: cannot run %s: %s\n", program, std::strerror(errno));
        _exit(127);
    }
    close(out[1]);
    c.out = out[0];
    if (!wait_line(c.out, "xchgmodbus: protocol " + protocol + " serving", 20000))
        die(std::string(program) + " did not start");
    return c;
}

void stop_xchgmodbus(Child &c) {
    kill(c.pid, SIGTERM);
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(c.out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("xchgmodbus did not stop cleanly");
}

// The registers into the server's output memory, through the exchange
// table: input 0..19 of this process (protocol 0) to output 0..19 of
// protocol 1.
void fill_registers() {
    ProtoExchgTable *t = gProtoExchgTablePtr;
    t->entries[0] = {0x100, kWriter, 0, kModbusProtocol, 0, 2 * kRegisters};
    t->max_entry = 1;
    uint8_t bytes[2 * kRegisters];
    for (int i = 0; i < kRegisters; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(register_value(i) >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(register_value(i));
    }
    if (inputMemWrite(0, sizeof bytes, bytes) != 0) die("inputMemWrite failed");
}

// ---- the clients --------------------------------------------------------------------

modbus_t *connect_to(Server s) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", kPort[s]);
    if (ctx == nullptr || modbus_set_slave(ctx, 1) != 0 || modbus_set_response_timeout(ctx, 10, 0) != 0 ||
        modbus_connect(ctx) != 0)
        die(std::string("cannot connect to ") + kServerName[s] + ": " + modbus_strerror(errno));
    return ctx;
}

void disconnect(modbus_t *ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
}

// One read of the 10 registers, checked.
void read_registers(modbus_t *ctx, Server s) {
    uint16_t regs[kRegisters];
    if (modbus_read_input_registers(ctx, 0, kRegisters, regs) != kRegisters)
        die(std::string("a read from ") + kServerName[s] + " failed: " + modbus_strerror(errno));
    for (int i = 0; i < kRegisters; ++i)
        if (regs[i] != register_value(i)) die(std::string(kServerName[s]) + " answered a wrong value");
}

struct Latency {
    double median_us[kServers], p99_us[kServers];
};

// One client connection to each server; the requests take turns between
// the two, so that the load of the moment falls on both alike.
Latency latency_round() {
    modbus_t *ctx[kServers] = {connect_to(kXchg), connect_to(kFloor)};
    std::vector<uint64_t> each[kServers];
    for (int i = 0; i < kWarm + kLatencyRequests; ++i)
        for (int k = 0; k < kServers; ++k) {
            const Server s = static_cast<Server>((k + i) % kServers);
            const uint64_t t0 = now_ns();
            read_registers(ctx[s], s);
            if (i >= kWarm) each[s].push_back(now_ns() - t0);
        }
    Latency l{};
    for (int s = 0; s < kServers; ++s) {
        disconnect(ctx[s]);
        l.median_us[s] = static_cast<double>(pct(each[s], 0.5)) / 1e3;
        l.p99_us[s] = static_cast<double>(pct(each[s], 0.99)) / 1e3;
    }
    return l;
}

// Requests per second of n clients at once, each waiting for its answer
// before the next request, for kRateNs.
double rate_round(Server s, int n) {
    std::vector<modbus_t *> ctxs;
    for (int k = 0; k < n; ++k) ctxs.push_back(connect_to(s));
    for (modbus_t *ctx : ctxs)
        for (int i = 0; i < kWarm; ++i) read_registers(ctx, s);
    std::atomic<int> waiting{n};
    std::atomic<uint64_t> end_ns{0};
    std::vector<uint64_t> done(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k)
        threads.emplace_back([&, k] {
            // All start together; the last one to arrive sets the end.
            if (waiting.fetch_sub(1) == 1) end_ns = now_ns() + kRateNs;
            uint64_t end;
            while ((end = end_ns.load()) == 0) sched_yield();
            uint64_t count = 0;
            while (now_ns() < end) {
                read_registers(ctxs[static_cast<size_t>(k)], s);
                ++count;
            }
            done[static_cast<size_t>(k)] = count;
        });
    for (std::thread &t : threads) t.join();
    const uint64_t finished = now_ns();
    const uint64_t start = end_ns.load() - kRateNs;
    uint64_t total = 0;
    for (uint64_t c : done) total += c;
    for (modbus_t *ctx : ctxs) disconnect(ctx);
    return static_cast<double>(total) * 1e9 / static_cast<double>(finished - start);
}

std::string us(double v) {
    char b[32];
    std::snprintf(b, sizeof b, v < 10 ? "%.2f µs" : "%.1f µs", v);
    return b;
}

std::string per_s(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1fk/s", v / 1e3);
    return b;
}

std::string ratio(double a, double b) {
    char s[32];
    std::snprintf(s, sizeof s, "%.2fx", a / b);
    return s;
}

std::string spread(std::vector<double> r) {
    std::sort(r.begin(), r.end());
    char s[64];
    std::snprintf(s, sizeof s, "%.2f-%.2fx", r.front(), r.back());
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1 || rounds > 1000) die("ROUNDS is a number from 1 to 1000");
    system_up();
    private_loopback();
    pin(0);
    Child xchg = start_xchgmodbus(BUSXCHG_XCHGMODBUS_PATH);
    fill_registers();
    const pid_t floor_pid = start_floor();

    std::vector<Latency> lat;
    std::vector<double> rate1[kServers], rate8[kServers], lat_ratio;
    for (int round = 0; round < rounds; ++round) {
        lat.push_back(latency_round());
        lat_ratio.push_back(lat.back().median_us[kXchg] / lat.back().median_us[kFloor]);
        // Odd rounds start with the floor, even ones with xchgmodbus.
        for (int k = 0; k < kServers; ++k) {
            const Server s = static_cast<Server>((k + round) % kServers);
            rate1[s].push_back(rate_round(s, 1));
            rate8[s].push_back(rate_round(s, kMaxClients));
        }
    }
    stop_child(floor_pid);
    stop_xchgmodbus(xchg);

    double med[kServers], p99[kServers], r1[kServers], r8[kServers];
    for (int s = 0; s < kServers; ++s) {
        std::vector<double> a, b;
        for (const Latency &l : lat) {
            a.push_back(l.median_us[s]);
            b.push_back(l.p99_us[s]);
        }
        med[s] = median(a);
        p99[s] = median(b);
        r1[s] = median(rate1[s]);
        r8[s] = median(rate8[s]);
    }
    const double med_ratio = med[kXchg] / med[kFloor];
    std::printf("| read of %d input registers (function 4), loopback, %d rounds | xchgmodbus | %s | ratio "
                "| budget | within |\n",
                kRegisters, rounds, kServerName[kFloor]);
    std::printf("|---|---|---|---|---|---|\n");
    std::printf("| round trip, median | %s | %s | %s (rounds %s) | ≤1.2x | %s |\n", us(med[kXchg]).c_str(),
                us(med[kFloor]).c_str(), ratio(med[kXchg], med[kFloor]).c_str(), spread(lat_ratio).c_str(),
                med_ratio <= 1.2 ? "yes" : "**no**");
    std::printf("| round trip, 99th percentile | %s | %s | %s | — | — |\n", us(p99[kXchg]).c_str(),
                us(p99[kFloor]).c_str(), ratio(p99[kXchg], p99[kFloor]).c_str());
    std::printf("| requests per second, 1 client (ratio: floor / xchgmodbus) | %s | %s | %s | — | — |\n",
                per_s(r1[kXchg]).c_str(), per_s(r1[kFloor]).c_str(), ratio(r1[kFloor], r1[kXchg]).c_str());
    std::printf("| requests per second, %d clients at once (ratio: floor / xchgmodbus) | %s | %s | %s | — | — |\n",
                kMaxClients, per_s(r8[kXchg]).c_str(), per_s(r8[kFloor]).c_str(),
                ratio(r8[kFloor], r8[kXchg]).c_str());
    return 0;
}
