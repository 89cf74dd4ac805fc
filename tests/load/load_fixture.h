// Helpers for the multi-process load, fault and limit tests: memory shared
// with forked processes, a failure log every process writes into, a wait
// loop around the real server, and running the loader on a table.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busxchg.h"
#include "harness.h"

namespace bxload {

// How long the load runs, in seconds: BUSXCHG_LOAD_SECONDS when it is a
// positive number, else def.
inline int load_seconds(int def) {
    const char *v = std::getenv("BUSXCHG_LOAD_SECONDS");
    if (v == nullptr) return def;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || n <= 0 || n > 3600) return def;
    return static_cast<int>(n);
}

// Milliseconds and microseconds of the monotonic clock, for durations.
inline int64_t mono_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
inline int64_t mono_ms() { return mono_us() / 1000; }

// An object in memory shared with every process forked after it.
template <class T>
T *shared_new() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) T{};
}

template <class T>
void shared_delete(T *p) {
    p->~T();
    munmap(p, sizeof(T));
}

// Failure lines from every process of a test, reported by the test process
// once the others have ended.  Lines that do not fit are counted.
struct FailureLog {
    static constexpr uint32_t kSize = 1u << 16;
    std::atomic<uint32_t> used{0};
    std::atomic<uint32_t> count{0};
    char text[kSize];

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        char line[512];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        uint32_t len = static_cast<uint32_t>(n) < sizeof line ? static_cast<uint32_t>(n)
                                                                : static_cast<uint32_t>(sizeof line - 1);
        count.fetch_add(1);
        uint32_t at = used.fetch_add(len + 1);
        if (at + len + 1 > kSize) return;
        std::memcpy(text + at, line, len);
        text[at + len] = '\0';
    }

    // Every stored line as a test failure.
    void report() const {
        uint32_t end = used.load() < kSize ? used.load() : kSize;
        uint32_t shown = 0;
        for (uint32_t at = 0; at < end;) {
            const char *line = text + at;
            size_t len = strnlen(line, end - at);
            if (len > 0) {
                ADD_FAILURE() << line;
                ++shown;
            }
            at += static_cast<uint32_t>(len) + 1;
        }
        if (count.load() > shown) ADD_FAILURE() << "... and " << count.load() - shown << " more failures";
    }

    bool empty() const { return count.load() == 0; }
};

// Children of a test that are killed (SIGKILL) and reaped if the test ends
// before it waited for them.  It keeps their pids, not the Child records,
// which may go out of scope before it does; waitpid only answers for this
// process's own unreaped children, so a pid reaped and used again by an
// unrelated process is left alone.
class ChildGroup {
public:
    ChildGroup() = default;
    ChildGroup(const ChildGroup &) = delete;
    ChildGroup &operator=(const ChildGroup &) = delete;
    ~ChildGroup() {
        for (pid_t pid : pids_) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != 0) continue;  // reaped now or before
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
    void add(const bxtest::Child &c) {
        if (c.pid > 0) pids_.push_back(c.pid);
    }

private:
    std::vector<pid_t> pids_;
};

// The description of an exit status of wait_child.
inline std::string status_text(int status) {
    if (status == 0) return "exit status 0";
    if (status == -1) return "no exit (killed by the test after its time-out)";
    if (status > 128) return "killed by signal " + std::to_string(status - 128) + " (" + strsignal(status - 128) + ")";
    return "exit status " + std::to_string(status);
}

// The time this thread has spent runnable but waiting for a processor, from
// the kernel's scheduler statistics; 0 where they are not kept.  A write's
// wall time less this wait is the time it ran or was blocked, which is what
// the bounds on a held write are about: a busy machine (or an idle-priority
// writer) must not make a write look held.
class RunQueueWait {
public:
    RunQueueWait() : fd_(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~RunQueueWait() {
        if (fd_ >= 0) close(fd_);
    }
    RunQueueWait(const RunQueueWait &) = delete;
    RunQueueWait &operator=(const RunQueueWait &) = delete;

    int64_t us() const {
        char text[96];
        const ssize_t n = fd_ >= 0 ? pread(fd_, text, sizeof text - 1, 0) : -1;
        if (n <= 0) return 0;
        text[n] = '\0';
        unsigned long long run_ns = 0, wait_ns = 0;
        if (std::sscanf(text, "%llu %llu", &run_ns, &wait_ns) != 2) return 0;
        return static_cast<int64_t>(wait_ns / 1000);
    }

private:
    int fd_;
};

// Sends this process's standard output to a file (the library's messages of
// a child, read by the test afterwards).
inline void redirect_stdout(const std::string &path) {
    std::fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    dup2(fd, 1);
    close(fd);
}

using bxtest::read_file;

// Number of lines of text that contain word.
inline int count_lines_with(const std::string &text, const std::string &word) {
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.substr(at, end - at).find(word) != std::string::npos) ++n;
        at = end + 1;
    }
    return n;
}

// The configuration file text of a table, one line per entry.
inline std::string config_text(const std::vector<ProtoExchgEntry> &entries) {
    std::string text = "# tag src_protocol src_offset dst_protocol dst_offset length\n";
    char line[128];
    for (const ProtoExchgEntry &e : entries) {
        std::snprintf(line, sizeof line, "%x %d %d %d %d %d\n", static_cast<unsigned>(e.tag), e.src_protocol,
                      e.src_offset, e.dst_protocol, e.dst_offset, e.length);
        text += line;
    }
    return text;
}

// Runs the loader on a configuration of these entries, as at system start:
// it creates and clears every segment and loads the table.
inline bxtest::RunResult run_loader(const std::vector<ProtoExchgEntry> &entries, const std::string &name) {
    std::string cfg = bxtest::write_temp_file(name, config_text(entries));
    return bxtest::run_program({bxtest::xchgload_path(), "-c", cfg}, {"SYSSVC_FIELDBUS_NUM=6"});
}

// ---- the wait loop of a receiving protocol process ------------------------

using bxtest::serve_once;

// True when no connection is open in the server's slots and none is
// waiting to be accepted.
inline bool server_drained() {
    for (int fd : intercom_pool.client_fd)
        if (fd > 0) return false;
    pollfd p{intercom_pool.listen_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Serves until the server is drained; false when that took longer than
// timeout_ms.
inline bool serve_until_drained(int timeout_ms) {
    int64_t deadline = mono_ms() + timeout_ms;
    while (!server_drained()) {
        if (mono_ms() > deadline) return false;
        serve_once(10);
    }
    return true;
}

// Hex text of bytes, for failure messages.
inline std::string hex_bytes(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        if (i > 0) s += ' ';
        s += b;
    }
    return s;
}

}  // namespace bxload
