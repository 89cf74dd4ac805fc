// Receivers of range events in processes of their own, opted in to the
// persistent channel or not, and this process as the writer: protocol 0,
// whose input 0..kRanges-1 goes to the same offsets of the receivers'
// output memories, each byte a range of its own in mode 2.  A receiver
// logs the start of every range it is told about, in order, in memory
// shared with this process.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace bxchan {

constexpr int kWriter = 0;
constexpr int kRanges = 16;
constexpr int kMaxLog = 1 << 19;

// How a receiver's on_readable behaves.
enum class Reader {
    helper,               // the receive helper, the connection kept until it ended
    closes_after_each,    // the receive helper, then closes the connection whatever it holds
};

struct ReceiverOptions {
    int protocol = 1;
    bool persistent = false;
    bool by_env = false;  // opt in through BUSXCHG_CHANNEL instead of the call
    Reader reader = Reader::helper;
    bool ring = false;  // the shared-memory channel (instead of persistent)
    int ranges = kRanges;  // one-byte ranges at output offsets 0..ranges-1
    bool few_descriptors = false;  // a descriptor limit the per-message road just gets by with
};

struct Log {
    int count;
    int ends;        // connections read to their end
    int bad;         // malformed or truncated messages
    int quit;
    int32_t starts[kMaxLog];
};

// A log in memory shared with children forked later.
inline Log *shared_log() {
    void *p = mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return static_cast<Log *>(p);
}

// A receiver's process, its log, and the pipe on which it signals every
// entry it logs.
struct Receiver {
    bxtest::Child child;
    Log *log = nullptr;
    int signals = -1;  // read end
};

// How long one attempt of this program's writers waits for room in a full
// backlog or connection (seams.cpp): 1 ms unless a test sets it.
extern long attempt_wait_us;

// Starts the receiver: set-up, ready, then its wait loop until log->quit.
// child.pid is -1 when it did not come up.
Receiver start_receiver(const ReceiverOptions &o);

// Table: input 0..ranges-1 of kWriter to output 0..ranges-1 of each
// destination.
void load_table_to(const std::vector<int> &destinations, int ranges = kRanges);

// One write of input offset k % kRanges, a value that differs from the last.
void write_event(int k);

// Waits until the receiver's log holds n entries; false after timeout_ms.
bool wait_count(Receiver &r, int n, int timeout_ms = 30000);

// The starts the writes first..first+n-1 report.
std::vector<int32_t> expected(int first, int n);

std::vector<int32_t> logged(const Log *log);

// Stops a receiver through its log and reaps it; its exit status.
int stop_receiver(Receiver &r);

}  // namespace bxchan
