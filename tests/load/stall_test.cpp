// Attacks that would stop delivery for good, each beside a genuine writer
// whose every event must arrive: local connections that hold the owner's
// slots and reopen at once, a writer with a periodic signal whose owner is
// stopped, and an owner with more descriptors open than a descriptor set
// holds.  The owner runs the wait loop as a protocol process does, without a time-out of
// its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "load_fixture.h"

using namespace bxtest;
using namespace bxload;

namespace {

constexpr int kOwner = 1;
constexpr int kWriter = 0;
constexpr int kLen = 8;
constexpr int32_t kAttackId = 4000;  // what attacking events name

// What the owner and the writers tell the test.
struct Shared {
    std::atomic<int> genuine{0};   // events naming the genuine range
    std::atomic<int> attack{0};    // events an attacker sent
    std::atomic<int> served{0};    // 1 once the owner listens
    std::atomic<int> init_errno{0};
    std::atomic<long> cpu_us{0};   // the owner's processor time, at each turn
    std::atomic<long> turns{0};
    std::atomic<long> max_write_us{0};
    std::atomic<long> sum_write_us{0};
    std::atomic<int> writes{0};
    std::atomic<int> attempts{0};  // the attackers' connections
    std::atomic<int> per_range[BUSXCHG_MAX_RANGES];  // events naming each range
};
Shared *g = nullptr;
int32_t g_range = -1;

long cpu_us_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void owner_event(int *slot) {
    IntercomRangeEvent ev;
    const int n = intercom_recv_range_event(slot, &ev);
    for (int i = 0; i < n; ++i) {
        ++g->per_range[ev.range_ids[i]];
        if (ev.range_ids[i] == g_range) ++g->genuine;
        if (ev.range_ids[i] == kAttackId) ++g->attack;
    }
}

// The owner: its range over the genuine writer's bytes (or one range of
// each of modes over one byte each), then the wait loop of a protocol
// process with no timer (no time-out).  extra_fds descriptors are opened
// first when asked, as a process with many files does; when its server
// cannot be set up it drops them and sets it up again.
int run_owner(int extra_fds, const std::vector<int> &modes = {}) {
    if (protoMemInit(kOwner) != 0) return 10;
    if (modes.empty()) {
        if (register_mem_out(1, 0, kLen, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0) != 0) return 11;
        g_range = get_output_range(kOwner)->range_id;
    }
    for (size_t i = 0; i < modes.size(); ++i)
        if (register_mem_out(1, static_cast<int>(i), 1, modes[i], nullptr, 0, 0, 0) != 0) return 11;
    register_mem_done();
    std::vector<int> files;
    if (extra_fds > 0) {
        rlimit more{static_cast<rlim_t>(extra_fds + 64), static_cast<rlim_t>(extra_fds + 64)};
        if (setrlimit(RLIMIT_NOFILE, &more) != 0) return 12;
        for (int i = 0; i < extra_fds; ++i) files.push_back(open("/dev/null", O_RDONLY));
    }
    if (intercom_svr_init(kOwner, owner_event) != 0) {
        g->init_errno = errno;
        for (int fd : files) close(fd);
        if (intercom_svr_init(kOwner, owner_event) != 0) return 13;
    }
    g->served = 1;
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        int max_fd = -1;
        intercom_svr_setup_fd(&set, &max_fd);
        if (select(max_fd + 1, &set, nullptr, nullptr, nullptr) < 0 && errno != EINTR) return 14;
        intercom_svr_chk_fd(&set);
        ++g->turns;
        g->cpu_us = cpu_us_now();
    }
}

int connect_owner() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, BUSXCHG_SOCKET_PATH_FMT, kOwner);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> attack_event() {
    std::vector<uint8_t> m(BUSXCHG_EVENT_HDR_SIZE + 4, 0);
    m[2] = 0x04;
    m[3] = 0x80;
    m[20] = 16;
    m[30] = 1;
    m[34] = kAttackId & 0xff;
    m[35] = kAttackId >> 8;
    return m;
}

// Holds n connections to the owner and opens a new one the moment the owner
// closes one (or one cannot be made yet); with speak, each sends one event
// first and stays open, as a client that keeps its socket.
int run_attacker(int n, bool speak) {
    const std::vector<uint8_t> m = attack_event();
    std::vector<pollfd> held(n, pollfd{-1, POLLIN, 0});
    for (;;) {
        for (pollfd &p : held) {
            if (p.fd >= 0) continue;
            p.fd = connect_owner();
            if (p.fd < 0) continue;
            ++g->attempts;
            if (speak && write(p.fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) {
                close(p.fd);
                p.fd = -1;
            }
        }
        std::vector<pollfd> open;
        for (const pollfd &p : held)
            if (p.fd >= 0) open.push_back(p);
        poll(open.data(), open.size(), 5);  // also to retry the ones not connected
        for (const pollfd &o : open) {
            if ((o.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char b;
            if (recv(o.fd, &b, 1, MSG_DONTWAIT) > 0) continue;
            for (pollfd &p : held)
                if (p.fd == o.fd) p.fd = -1;
            close(o.fd);
        }
    }
}

// The genuine writer: writes new values count times, period_ms apart,
// recording the longest write.  Its messages go to log.
int run_writer(int count, int period_ms, const std::string &log) {
    redirect_stdout(log);
    if (protoMemInit(kWriter) != 0) return 20;
    for (int i = 0; i < count; ++i) {
        uint8_t v[kLen];
        std::fill(std::begin(v), std::end(v), static_cast<uint8_t>(i + 1));
        const int64_t t0 = mono_us();
        if (inputMemWrite(0, kLen, v) != 0) return 21;
        const long took = static_cast<long>(mono_us() - t0);
        if (took > g->max_write_us) g->max_write_us = took;
        g->sum_write_us += took;
        ++g->writes;
        usleep(static_cast<useconds_t>(period_ms) * 1000);
    }
    std::fflush(stdout);
    return 0;
}

class Stall : public testing::Test {
protected:
    void SetUp() override {
        clock_use_real(true);
        system_up(2);
        load_table({{1, kWriter, 0, kOwner, 0, kLen}});
        g = shared_new<Shared>();
    }
    void TearDown() override {
        for (Child &c : children_) {
            kill_child(c, SIGKILL);
            wait_child(c);
        }
        clock_use_real(false);
        shared_delete(g);
    }
    Child start(const std::function<int()> &body) {
        children_.push_back(spawn(body));
        group_.add(children_.back());
        return children_.back();
    }
    bool wait_served() {
        const int64_t end = mono_ms() + 20000;
        while (g->served == 0 && mono_ms() < end) usleep(1000);
        return g->served != 0;
    }
    // Waits until the owner has counted want genuine events.
    bool genuine_reach(int want, int timeout_ms) {
        const int64_t end = mono_ms() + timeout_ms;
        while (g->genuine < want && mono_ms() < end) usleep(2000);
        return g->genuine >= want;
    }

    std::vector<Child> children_;
    ChildGroup group_;
};

// ---- connections that hold every slot --------------------------------------

TEST_F(Stall, SlotHoldersThatReopenAtOnceDelayAGenuineWriterButLoseNoneOfItsEventsNorSpin) {
    const struct {
        const char *name;
        bool speak;
    } cases[] = {{"17 connections that send nothing", false},
                 {"17 connections that send one event and stay open", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g->genuine = 0;
        g->served = 0;
        g->max_write_us = 0;
        g->writes = 0;
        g->sum_write_us = 0;
        Child owner = start([] { return run_owner(0); });
        ASSERT_TRUE(wait_served());
        const bool speak = c.speak;
        Child attacker = start([speak] { return run_attacker(2 * BUSXCHG_INTERCOM_SLOTS + 1, speak); });
        while (g->attempts < 2 * BUSXCHG_INTERCOM_SLOTS + 1) usleep(1000);  // every slot and the backlog held
        const long cpu0 = g->cpu_us;
        const int64_t t0 = mono_ms();
        const int kWrites = std::max(6, load_seconds(0) * 2);
        const std::string log = write_temp_file("writer.out", "");
        Child writer = start([log, kWrites] { return run_writer(kWrites, 100, log); });
        EXPECT_EQ(wait_child(writer, 120000), 0);
        EXPECT_TRUE(genuine_reach(kWrites, 20000)) << "the owner got " << g->genuine << " of " << kWrites;
        const int64_t wall_ms = mono_ms() - t0;
        const long cpu_ms = (g->cpu_us - cpu0) / 1000;
        EXPECT_EQ(read_file(log), "") << "no write failed to connect";
        // The owner waits between the bounds instead of turning: a small
        // part of the time on the processor (it turned all the time before).
        EXPECT_LT(cpu_ms, wall_ms / 4) << "owner CPU " << cpu_ms << " ms in " << wall_ms << " ms";
        std::printf("[ measure  ] %s: %d genuine writes, %ld ms on average, the longest %ld ms; owner CPU %ld ms in "
                    "%lld ms\n",
                    c.name, kWrites, g->sum_write_us.load() / kWrites / 1000, g->max_write_us.load() / 1000, cpu_ms,
                    static_cast<long long>(wall_ms));
        kill_child(attacker, SIGKILL);
        wait_child(attacker);
        kill_child(owner, SIGKILL);
        wait_child(owner);
    }
}

// ---- a writer with a periodic signal, its owner stopped ---------------------

TEST_F(Stall, AWriterWithAPeriodicSignalIsHeldOneBudgetAtMostAndDeliversOnceTheOwnerIsBack) {
    Child owner = start([] { return run_owner(0); });
    ASSERT_TRUE(wait_served());
    // The owner stopped with its slots and backlog full, as when it hangs.
    std::vector<int> stuffing;
    for (int fd; (fd = connect_owner()) >= 0;) stuffing.push_back(fd);
    usleep(100000);  // accepted into the slots before it stops
    for (int fd; (fd = connect_owner()) >= 0;) stuffing.push_back(fd);
    kill_child(owner, SIGSTOP);

    struct Out {
        std::atomic<long> first_ms{0};
        std::atomic<long> second_ms{0};
        std::atomic<long> third_ms{0};
        std::atomic<long> signals{0};
    };
    Out *out = shared_new<Out>();
    Pipe go_second[2], go_third[2];
    const int flags[2] = {SA_RESTART, 0};
    std::vector<Child> writers;
    std::vector<std::string> logs;
    static volatile sig_atomic_t signals = 0;
    for (int w = 0; w < 2; ++w) {
        logs.push_back(write_temp_file("signalled" + std::to_string(w) + ".out", ""));
        const std::string log = logs.back();
        const int f = flags[w];
        Pipe *second = &go_second[w], *third = &go_third[w];
        writers.push_back(start([=] {
            redirect_stdout(log);
            if (protoMemInit(kWriter) != 0) return 20;
            struct sigaction sa{};
            sa.sa_handler = [](int) { signals = signals + 1; };
            sa.sa_flags = f;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGALRM, &sa, nullptr);
            itimerval every{{0, 10000}, {0, 10000}};
            setitimer(ITIMER_REAL, &every, nullptr);
            for (int i = 0; i < 3; ++i) {
                if (i == 1 && second->wait(60000) != 'r') return 22;
                if (i == 2 && third->wait(60000) != 'r') return 23;
                uint8_t v[kLen];
                std::fill(std::begin(v), std::end(v), static_cast<uint8_t>(16 * w + i + 1));
                const int64_t t0 = mono_ms();
                inputMemWrite(0, kLen, v);
                const long took = static_cast<long>(mono_ms() - t0);
                if (i == 0) out[w].first_ms += took;
                if (i == 1) out[w].second_ms += took;
                if (i == 2) out[w].third_ms += took;
                std::fflush(stdout);
            }
            out[w].signals += signals;
            return 0;
        }));
    }
    // Stopped for good (longer than the budget): each writer comes back after
    // one budget with the connect-fail messages, the event dropped.
    const int64_t t0 = mono_ms();
    for (int w = 0; w < 2; ++w) {
        const int64_t end = t0 + 60000;
        while (out[w].first_ms == 0 && mono_ms() < end) usleep(10000);
    }
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(flags[w] == SA_RESTART ? "SA_RESTART" : "no SA_RESTART");
        EXPECT_GE(out[w].first_ms, 9900);
        EXPECT_LT(out[w].first_ms, 20000) << "one budget, not stretched by the signal";
        EXPECT_EQ(read_file(logs[w]), "error: intercom_cli_init, 1980. connect fail.\r\nerror: SendRangeEvent, 1337 fd -1\r\n");
    }
    // Back: the owner serves again, and every later write is delivered.
    kill_child(owner, SIGCONT);
    for (int fd : stuffing) close(fd);
    // The owner drains what the stuffing left in its backlog: a probe gets in.
    for (int64_t end = mono_ms() + 20000; mono_ms() < end; usleep(10000)) {
        const int probe = connect_owner();
        if (probe < 0) continue;
        close(probe);
        break;
    }
    usleep(100000);
    const int before = g->genuine;
    for (int w = 0; w < 2; ++w) go_second[w].signal();
    EXPECT_TRUE(genuine_reach(before + 2, 20000)) << "got " << g->genuine - before << " of 2";
    // Stopped for a while, shorter than the budget: the writers wait for it
    // and their events arrive when it goes on.
    for (int fd; (fd = connect_owner()) >= 0;) stuffing.push_back(fd);
    kill_child(owner, SIGSTOP);
    for (int w = 0; w < 2; ++w) go_third[w].signal();
    usleep(2000000);
    kill_child(owner, SIGCONT);
    for (int fd : stuffing) close(fd);
    for (int w = 0; w < 2; ++w) EXPECT_EQ(wait_child(writers[w], 60000), 0);
    EXPECT_TRUE(genuine_reach(before + 4, 20000)) << "got " << g->genuine - before << " of 4";
    for (int w = 0; w < 2; ++w) {
        EXPECT_LT(out[w].third_ms, 9000) << "held while stopped, not for a whole budget";
        EXPECT_GT(out[w].signals, 100);
    }
    shared_delete(out);
}

// ---- a writer killed between storing and sending ---------------------------

TEST_F(Stall, AWriterKilledAtItsConnectSilencesNoRangeTheNextWriteReportsEach) {
    const std::vector<int> modes = {0, 1, 2, 3, 4};
    Child owner = start([modes] { return run_owner(0, modes); });
    ASSERT_TRUE(wait_served());
    ProtoMem *mem = mem_of(kOwner);
    // The owner stopped, its slots and backlog full: a writer hangs in its
    // connect after storing and marking.
    std::vector<int> stuffing;
    for (int fd; (fd = connect_owner()) >= 0;) stuffing.push_back(fd);
    usleep(100000);
    for (int fd; (fd = connect_owner()) >= 0;) stuffing.push_back(fd);
    kill_child(owner, SIGSTOP);
    const uint8_t values[kLen] = {7, 7, 7, 7, 7, 7, 7, 7};
    Child doomed = start([&] {
        if (protoMemInit(kWriter) != 0) return 20;
        inputMemWrite(0, kLen, values);
        return 0;
    });
    auto queued = [&] {
        for (int k = 0; k < static_cast<int>(modes.size()); ++k) {
            bool found = false;
            for (MemRange *r = get_output_range(kOwner); r != nullptr; r = protoNextMemRange(r))
                if (r->start == k) found = found || (r->state & BUSXCHG_STATE_QUEUED) != 0;
            if (!found) return false;
        }
        return true;
    };
    for (int64_t end = mono_ms() + 20000; !queued() && mono_ms() < end;) usleep(1000);
    ASSERT_TRUE(queued()) << "the writer did not mark the ranges";
    usleep(100000);  // inside its connect
    kill_child(doomed, SIGKILL);
    wait_child(doomed);
    kill_child(owner, SIGCONT);
    for (int fd : stuffing) close(fd);
    for (int64_t end = mono_ms() + 20000; mono_ms() < end; usleep(10000)) {
        const int probe = connect_owner();
        if (probe < 0) continue;
        close(probe);
        break;
    }

    // A genuine writer stores the same values: every range is reported.
    const std::string log = write_temp_file("writer.out", "");
    Child writer = start([log] {
        redirect_stdout(log);
        if (protoMemInit(kWriter) != 0) return 20;
        const uint8_t same[kLen] = {7, 7, 7, 7, 7, 7, 7, 7};
        return inputMemWrite(0, kLen, same) == 0 ? 0 : 21;
    });
    EXPECT_EQ(wait_child(writer, 60000), 0);
    EXPECT_EQ(read_file(log), "");
    for (MemRange *r = get_output_range(kOwner); r != nullptr; r = protoNextMemRange(r)) {
        SCOPED_TRACE("mode " + std::to_string(r->notify_mode));
        const int k = static_cast<int>(r - mem->range_pool);
        const int64_t end = mono_ms() + 20000;
        while (g->per_range[k] == 0 && mono_ms() < end) usleep(2000);
        EXPECT_GE(g->per_range[k], 1) << "the range was silenced";
        EXPECT_EQ(r->state & BUSXCHG_STATE_QUEUED, 0u);
    }
}

// ---- an owner with more descriptors than a set holds ----------------------

TEST_F(Stall, AnOwnerWithOverAThousandFilesIsToldItCannotServeAndServesOnceItDropsThem) {
    const std::string err = write_temp_file("owner.err", "");
    start([err] {
        int fd = open(err.c_str(), O_WRONLY);
        dup2(fd, 2);
        close(fd);
        return run_owner(1100);
    });
    ASSERT_TRUE(wait_served());
    EXPECT_EQ(g->init_errno, EMFILE) << "the first set-up reported success";
    EXPECT_EQ(count_lines_with(read_file(err), "intercom_svr_init"), 1) << read_file(err);
    const std::string log = write_temp_file("writer.out", "");
    Child writer = start([log] { return run_writer(10, 20, log); });
    EXPECT_EQ(wait_child(writer, 60000), 0);
    EXPECT_TRUE(genuine_reach(10, 20000)) << "got " << g->genuine << " of 10";
    EXPECT_EQ(read_file(log), "");
}

}  // namespace
