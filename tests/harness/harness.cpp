/*
 * Gives tests a working set of shared memories, child processes with deadlines, captured output
 * and a hand-driven server loop. A test usually calls system_up first, fills the table with
 * load_table, and then either calls the library directly or forks helpers with spawn and collects
 * them with wait_child. Built programs go through exec_program, which both run_program and
 * start_program reach after their fork. On the receiving side serve_once, turn and serve_until
 * drive the intercom server, and record_event, when installed as its callback, gathers what
 * arrives in the record that received returns.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace bxtest {

namespace {

// Splits on whitespace with no quoting. An empty string gives an empty list, which exec_program
// takes to mean that no emulator is used.
std::vector<std::string> split_words(const std::string &s) {
    std::vector<std::string> words;
    std::istringstream in(s);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

// The count is set first so that it applies to the memories protoDataExchgInit creates. A failed
// ASSERT leaves only this function; the caller carries on unless it checks for the failure.
void system_up(int n) {
    set_fieldbus_num(n);
    ASSERT_EQ(protoDataExchgInit(), 0);
    ASSERT_NE(gProtoExchgTablePtr, nullptr);
    gProtoExchgTablePtr->max_entry = 0;
}

void loader_in_child(int n) {
    set_fieldbus_num(n);
    // The child sees the count set above because the fake services keep their state in a shared
    // mapping. Its attachments end with it, while the segments stay for the parent to attach.
    Child c = spawn([] {
        if (protoDataExchgInit() != 0) return 1;
        gProtoExchgTablePtr->max_entry = 0;
        return 0;
    });
    ASSERT_EQ(wait_child(c), 0);
}

ProtoMem *mem_of(int protocol_index) {
    uint8_t *out = protoOutputMemGet(static_cast<unsigned>(protocol_index));
    // Checked before the subtraction, which would otherwise turn a null result into a pointer that
    // looks valid.
    if (out == nullptr) return nullptr;
    return reinterpret_cast<ProtoMem *>(out - offsetof(ProtoMem, output_mem));
}

// Entries beyond the new size keep their old content; max_entry, stored last, marks how many
// count.
void load_table(const std::vector<ProtoExchgEntry> &entries) {
    ASSERT_NE(gProtoExchgTablePtr, nullptr);
    ASSERT_LE(entries.size(), static_cast<size_t>(BUSXCHG_MAX_ENTRIES));
    for (size_t i = 0; i < entries.size(); ++i) gProtoExchgTablePtr->entries[i] = entries[i];
    gProtoExchgTablePtr->max_entry = static_cast<int32_t>(entries.size());
}

Pipe::Pipe() {
    if (pipe(fd_) != 0) std::abort();
}
Pipe::~Pipe() {
    close(fd_[0]);
    close(fd_[1]);
}
void Pipe::signal(char c) {
    while (write(fd_[1], &c, 1) < 0 && errno == EINTR) {}
}
// Returns 0 on a timeout as well as on an error. This object keeps its own write end open, so a
// child that dies without signalling is noticed only when the timeout runs out.
char Pipe::wait(int timeout_ms) {
    pollfd p{fd_[0], POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {}
    if (r <= 0) return 0;
    char c = 0;
    if (read(fd_[0], &c, 1) != 1) return 0;
    return c;
}

Child spawn(const std::function<int()> &body) {
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        int rc = body();
        std::fflush(nullptr);
        // Skips exit handlers and static destructors inherited from the parent, which is why the
        // streams are flushed by hand just before. Only the low 8 bits of rc reach the parent.
        _exit(rc);
    }
    return c;
}

int wait_child(Child &child, int timeout_ms) {
    if (child.pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(child.pid, &st, WNOHANG);
        if (r == child.pid) {
            // Forgetting the pid makes a second wait return -1 and keeps kill_child from
            // signalling an unrelated process that was given the same number.
            child.pid = -1;
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            // A child ended by SIGKILL (9) therefore reports 137.
            if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
            return -1;
        }
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "child " << child.pid << " did not end within " << timeout_ms << " ms";
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &st, 0);
            child.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void kill_child(Child &child, int sig) {
    // The guard matters because kill with pid 0 signals the whole process group and with -1 every
    // process it may reach.
    if (child.pid > 0) kill(child.pid, sig);
}

std::string xchgload_path() { return BUSXCHG_XCHGLOAD_PATH; }

namespace {

// Replaces this process by a built program (under the target's emulator
// when cross-built); the program still sees the first word it was given.
[[noreturn]] void exec_program(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    // putenv keeps the pointer it is given, so each string needs storage that outlives the loop;
    // the copies go away when exec replaces the process.
    for (const auto &kv : env) putenv(strdup(kv.c_str()));
    std::vector<std::string> cmd = split_words(BUSXCHG_TEST_EMULATOR);
    if (!cmd.empty()) {
        cmd.push_back("-0");
        cmd.push_back(argv[0]);
    }
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (auto &w : cmd) args.push_back(w.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. 127 is the shell's status for a command that was not found,
    // and differs from the 126 start_program uses when it cannot open the output file.
    _exit(127);
}

}  // namespace

Child start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &out_path) {
    std::fflush(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(126);
        // Both descriptors share one open file and so one offset, which makes output and error
        // text follow each other instead of overwriting.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
        exec_program(argv, env);
    }
    return c;
}

RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    RunResult res;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return res;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        exec_program(argv, env);
    }
    // The parent must drop its copies of the write ends, or the pipes would not report their end
    // after the program exits.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    // Both pipes are drained together, because a program that fills one while the parent waits on
    // the other would block. The loop ends when both are closed or when 30 seconds pass without
    // any activity.
    while (open_count > 0) {
        if (poll(fds, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe can stay in the array.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

std::string write_temp_file(const std::string &name, const std::string &text) {
    std::string path = "/var/tmp/" + name;
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return {};
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

namespace {

// What fn writes to descriptor fd (flushing stream before and after).
std::string capture(int fd, FILE *stream, const std::function<void()> &fn) {
    // Text printed earlier must leave the buffer before the descriptor is redirected, or it would
    // end up in the capture. The flush after fn likewise has to come before the descriptor is
    // restored. Working on the descriptor also catches output from children that fn starts.
    std::fflush(stream);
    int saved = dup(fd);
    FILE *tmp = std::tmpfile();
    dup2(fileno(tmp), fd);
    fn();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) text.append(buf, n);
    std::fclose(tmp);
    return text;
}

}  // namespace

std::string capture_stdout(const std::function<void()> &fn) { return capture(1, stdout, fn); }

std::string capture_stderr(const std::function<void()> &fn) { return capture(2, stderr, fn); }

int reason_of(const std::function<void()> &arrange, const std::function<bool()> &call) {
    Child c = spawn([&] {
        int code = kNoFailure;
        capture_stdout([&] {
            arrange();
            // Cleared after arrange so that an error left by the preparation is not taken for the
            // call's own. The value travels back as an exit status, so it has to fit in 8 bits and
            // differ from 255.
            errno = 0;
            if (call()) code = errno;
        });
        return code;
    });
    return wait_child(c);
}

int open_fd_count() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++count;
    closedir(d);
    return count - 1;  // the directory stream itself
}

long first_difference(const void *a, const void *b, size_t n) {
    const auto *x = static_cast<const unsigned char *>(a);
    const auto *y = static_cast<const unsigned char *>(b);
    if (std::memcmp(x, y, n) == 0) return -1;
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<long>(i);
    return -1;
}

// copy_ is filled through region_, which works because region_ is declared first. The region is
// not owned and must stay mapped as long as the snapshot is used.
Snapshot::Snapshot(const void *region, size_t size)
    : region_(static_cast<const unsigned char *>(region)), copy_(region_, region_ + size) {}

long Snapshot::first_change() const { return first_difference(region_, copy_.data(), copy_.size()); }

bool Snapshot::same(size_t off, size_t len) const {
    // Testing off first keeps the subtraction from wrapping, and comparing len with the remainder
    // avoids an overflow in off + len. A range outside the copy gives false.
    return off <= copy_.size() && len <= copy_.size() - off &&
           std::memcmp(region_ + off, copy_.data() + off, len) == 0;
}

int serve_once(int timeout_ms, int extra_fd, bool *extra_ready) {
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    intercom_svr_setup_fd(&set, &max_fd);
    if (extra_fd >= 0) {
        FD_SET(extra_fd, &set);
        max_fd = std::max(max_fd, extra_fd);
    }
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = select(max_fd + 1, &set, nullptr, nullptr, &tv);
    if (r > 0) intercom_svr_chk_fd(&set);
    if (extra_ready != nullptr) *extra_ready = r > 0 && extra_fd >= 0 && FD_ISSET(extra_fd, &set);
    return r;
}

void put16(std::vector<uint8_t> &m, size_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The fixed part takes 34 bytes and each id 4 more. The length field at offset 20 counts what
// follows offset 22, so two ids give a 42-byte message with 20 in that field.
std::vector<uint8_t> event_bytes(int32_t bit_offset, int32_t bit_size, const std::vector<int32_t> &ids) {
    std::vector<uint8_t> m(34 + 4 * ids.size(), 0);
    put16(m, 2, 0x8004);
    put16(m, 20, static_cast<uint16_t>(12 + 4 * ids.size()));
    put32(m, 22, static_cast<uint32_t>(bit_offset));
    put32(m, 26, static_cast<uint32_t>(bit_size));
    put32(m, 30, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) put32(m, 34 + 4 * i, static_cast<uint32_t>(ids[i]));
    return m;
}

bool turn() {
    fd_set set;
    FD_ZERO(&set);
    int max_fd = -1;
    intercom_svr_setup_fd(&set, &max_fd);
    timeval none{0, 0};
    const int ready = select(max_fd + 1, &set, nullptr, nullptr, &none);
    // After a failed select the set's content is unspecified, so it is emptied to keep
    // intercom_svr_chk_fd from seeing descriptors that are not ready.
    if (ready < 0) FD_ZERO(&set);
    intercom_svr_chk_fd(&set);
    return ready > 0;
}

bool serve_until(const std::function<bool()> &done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // done is tested before the first pass, so a condition that already holds returns true without
    // serving. The remaining time is cut to whole milliseconds, and less than one counts as
    // expired.
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        serve_once(static_cast<int>(left.count()));
    }
    return true;
}

void Received::clear() {
    events.clear();
    slots.clear();
    per_connection.clear();
    std::fill(std::begin(in_slot), std::end(in_slot), 0);
    ends = 0;
    bad = 0;
}

Received &received() {
    static Received r;
    return r;
}

void record_event(int *slot) {
    Received &r = received();
    // The slot's position in client_fd serves as its index; the range check below keeps in_slot
    // from being indexed outside its bounds.
    const long index = slot - intercom_pool.client_fd;
    const bool in_pool = index >= 0 && index < BUSXCHG_INTERCOM_SLOTS;
    IntercomRangeEvent ev;
    const int n = intercom_recv_range_event(slot, &ev);
    if (n > 0) {
        if (in_pool) ++r.in_slot[index];
        if (r.on_event) {
            r.on_event(ev);
        } else {
            r.events.push_back(ev);
            r.slots.push_back(static_cast<int>(index));
        }
        return;
    }
    if (n == 0) ++r.ends;
    if (n < 0) ++r.bad;
    // Reached when a connection ended or sent a bad event. If slot 2 delivered three events, 3 is
    // appended to per_connection and the counter returns to 0, so a later connection in that slot
    // starts afresh.
    if (in_pool) {
        r.per_connection.push_back(r.in_slot[index]);
        r.in_slot[index] = 0;
    }
}

}  // namespace bxtest
