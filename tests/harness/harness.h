// Test harness: namespace isolation, a system of segments in the test
// process, cooperating child processes and running the built programs.
//
// One process per test.  The library keeps process-local state (the
// attached segments, the timer pool and queue, the server's slots, the
// queued range reports) and a test leaves segments, socket files and fake
// clock settings behind.  So the test main (main.cpp) runs no test itself:
// it lists the tests the command line selects (gtest's own filter rules),
// then runs each in a forked child that starts from the state the program
// had before main, resets the fake system services and enters fresh IPC
// and mount namespaces.  A program run whole, with any --gtest_filter or
// with --gtest_repeat=N therefore runs every test exactly as ctest's one
// process per test does, and no test or fixture has to undo anything.
// The first process prints each child's per-test lines and one summary,
// and fails when any child fails, dies by a signal or has a leak reported
// at its exit; a skipped test's child ends with status 77.  Tests run one
// after the other in listed order (--gtest_shuffle is not applied), and a
// --gtest_output file holds the last child's test only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "busxchg.h"
#include "fake_syssvc.h"
#include "isolate.h"

namespace bxtest {

// Creates and clears the table and n protocol memories in this process, as
// the loader does; the table then has max_entry 0.
void system_up(int n = 6);

// Runs protoDataExchgInit in a child, as the loader would, leaving this
// process unattached.  The table then has max_entry 0.
void loader_in_child(int n = 6);

// The whole protocol memory of protocol i (attaching it when needed).
ProtoMem *mem_of(int protocol_index);

// Stores entries as the loader would and sets max_entry.
void load_table(const std::vector<ProtoExchgEntry> &entries);

// One-shot readiness signal across fork: the child calls signal(), the
// parent wait()s with a deadline.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void signal(char c = 'r');
    // The character sent, or 0 when nothing came within timeout_ms.
    char wait(int timeout_ms = 20000);
private:
    int fd_[2];
};

// A forked child running body; its result is the exit status.
struct Child {
    pid_t pid = -1;
};
Child spawn(const std::function<int()> &body);
// Exit status of the child (128 + signal when killed); kills it and returns
// -1 when it has not ended within timeout_ms.
int wait_child(Child &child, int timeout_ms = 30000);
void kill_child(Child &child, int sig);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs a built program (under the target's emulator when cross-built).
RunResult run_program(const std::vector<std::string> &argv,
                      const std::vector<std::string> &env = {});

// Starts a built program in the background, its standard output and error
// going to out_path.
Child start_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &out_path);

// Path of a built program, from the build.
std::string xchgload_path();

// Writes text into a new file under /var/tmp (the test's own tmpfs).
std::string write_temp_file(const std::string &name, const std::string &text);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// Captures what this process prints on standard output (fd 1) during fn.
std::string capture_stdout(const std::function<void()> &fn);
// The same for standard error.
std::string capture_stderr(const std::function<void()> &fn);

// The errno a failing call leaves, for tables of failure reasons: arrange()
// then call() run in a child process with their standard output captured;
// the result is the errno after call() when it reported a failure (returned
// true), else kNoFailure.
constexpr int kNoFailure = 255;
int reason_of(const std::function<void()> &arrange, const std::function<bool()> &call);

// Number of open descriptors of this process.
int open_fd_count();

// ---- comparing memory ------------------------------------------------------

// Offset of the first byte where the n bytes at a and at b differ, or -1.
long first_difference(const void *a, const void *b, size_t n);

// A copy of a region (a segment, a protocol memory), to show that a call
// changed nothing in it.
class Snapshot {
public:
    Snapshot(const void *region, size_t size);
    explicit Snapshot(const ProtoMem *m) : Snapshot(m, sizeof(ProtoMem)) {}
    // Offset of the first byte that differs now, or -1.
    long first_change() const;
    // True when bytes off..off+len-1 are as they were.
    bool same(size_t off, size_t len) const;

private:
    const unsigned char *region_;
    std::vector<unsigned char> copy_;
};

// ---- a protocol process's wait loop ----------------------------------------

// One pass of the wait loop: the server's descriptors (and extra_fd when it
// is >= 0) into a fresh set, a wait of at most timeout_ms, then
// intercom_svr_chk_fd.  The select result; *extra_ready, when given, tells
// whether extra_fd became readable.
int serve_once(int timeout_ms, int extra_fd = -1, bool *extra_ready = nullptr);

// One turn of the wait loop without waiting: intercom_svr_chk_fd runs
// even when nothing is ready, as after a timer.  Whether anything was.
bool turn();

// Runs wait-loop passes until done() holds or timeout_ms have passed.
bool serve_until(const std::function<bool()> &done, int timeout_ms = 10000);

// ---- range events built byte by byte ----------------------------------------

// Little-endian fields of a message, and a well-formed range event, built
// here independently of the library's own encoding.
void put16(std::vector<uint8_t> &m, size_t at, uint16_t v);
void put32(std::vector<uint8_t> &m, size_t at, uint32_t v);
std::vector<uint8_t> event_bytes(int32_t bit_offset, int32_t bit_size, const std::vector<int32_t> &ids);

// ---- what a destination receives -------------------------------------------

// Range events as the destination's on_readable reads them, one per call.
struct Received {
    std::vector<IntercomRangeEvent> events;  // unless on_event takes them
    std::vector<int> slots;                  // slot index each event was read from
    std::vector<int> per_connection;         // events read on each connection, when it ended
    int in_slot[BUSXCHG_INTERCOM_SLOTS] = {};
    int ends = 0;  // connections read to their end
    int bad = 0;   // truncated or malformed events (the connection is closed)
    std::function<void(const IntercomRangeEvent &)> on_event;  // called instead of keeping

    // Forgets what was received; on_event stays.
    void clear();
};

// This process's record.
Received &received();

// An on_readable for intercom_svr_init that reads one event from the slot,
// as a protocol process does, into received().
void record_event(int *slot);

}  // namespace bxtest
