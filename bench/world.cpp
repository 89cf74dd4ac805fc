/*
 * Builds the private system the benchmarks run in and hands out the operations they measure.
 * system_up comes first: it isolates the process, attaches the protocol memories and fills the
 * input patterns that the rest uses. The setup functions then bring the exchange table and the
 * registered ranges into a known state, and all_ops pairs library calls with hand-written floors
 * over that same state. The current identity, gMyProtocolIndex, is shared by all of them, so a
 * function that switches it to register ranges has to switch it back before writes are measured.
 * start_owner forks a receiver that answers range events until stop_child ends it.
 */
#include "world.h"

#include "isolate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "wire/fields.h"
#include "shm/health_layout.h"
#include "shm/links.h"

namespace bxbench {

namespace {

// Ends the program through exit, so buffered output is still flushed. The forked owner leaves by
// _exit with codes of its own instead: 2 while starting, 3 when an acknowledgement cannot be
// written, 4 when select fails.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
}

// Attached protocol memories, for the floors (which follow links without
// asking the library).
ProtoMem *g_mem[BUSXCHG_MAX_PROTOCOLS];

uint8_t g_pattern[2][BUSXCHG_OUT_MEM_SIZE];
uint8_t g_fallback[BUSXCHG_OUT_MEM_SIZE];
uint8_t g_read_buf[BUSXCHG_OUT_MEM_SIZE];

// The arguments of the last load_table and register_dest_ranges calls, which let a repeated setup
// skip its work. No real argument is -1, so the first call always does the work. Code that changes
// the table or the kDest ranges by another route leaves these stale.
int g_table_matching = -1, g_table_len = -1, g_table_total = -1;
int g_dest_mode = -1;

// The delivery counters as xchgload sets them up, so that the processes
// attached from here on count into them (bench/run's second pass).
void set_up_health_segment() {
    int id = shmget(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE, IPC_CREAT | 0666);
    void *p = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) die("no delivery counter segment");
    auto *h = static_cast<busxchg::HealthSegment *>(p);
    // IPC_CREAT also returns a segment that already exists, so the counts of an earlier run are
    // wiped before the header fields are filled in.
    std::memset(static_cast<void *>(h), 0, sizeof *h);
    h->version = busxchg::kHealthVersion;
    h->size = BUSXCHG_HEALTH_SIZE;
    h->narrow = busxchg::kWideAtomics ? 0 : busxchg::kHealthNarrow;
    h->magic = busxchg::kHealthMagic;
}

}  // namespace

void system_up() {
    // This has to come before the first call that touches shared memory, because protoMemInit and
    // the table setup below clear what they attach to.
    std::string why = bxtest::isolate();
    if (!why.empty()) {
        std::fprintf(stderr, "bench: refusing to run on the live system: %s\n", why.c_str());
        std::exit(1);
    }
    // Set ahead of protoDataExchgInit so that the variable is in place when the table is created.
    // The fieldbus_num check below confirms the result, and the loop over g_mem relies on it.
    setenv("SYSSVC_FIELDBUS_NUM", "6", 1);
    if (protoDataExchgInit() != 0 || gProtoExchgTablePtr == nullptr) die("protoDataExchgInit failed");
    if (gProtoExchgTablePtr->fieldbus_num != BUSXCHG_MAX_PROTOCOLS) die("fieldbus_num is not 6");
    const char *health = std::getenv("BUSXCHG_BENCH_HEALTH");
    if (health != nullptr && std::strcmp(health, "1") == 0) set_up_health_segment();
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        g_mem[i] = mem_of(i);
        if (g_mem[i] == nullptr) die("a protocol memory is not attached");
    }
    if (protoMemInit(kWriter) != 0) die("protoMemInit failed");
    // The second pattern is the bitwise complement of the first, so the two differ in every byte:
    // byte 0 is 0x55 and 0xAA, byte 1 is 0x54 and 0xAB. The cast keeps the low 8 bits, so the
    // patterns repeat every 256 bytes.
    for (int i = 0; i < BUSXCHG_OUT_MEM_SIZE; ++i) {
        g_pattern[0][i] = static_cast<uint8_t>(0x55 ^ i);
        g_pattern[1][i] = static_cast<uint8_t>(~g_pattern[0][i]);
        g_fallback[i] = static_cast<uint8_t>(i * 7);
    }
}

// The library hands out only the address of the output bytes. Stepping back by the offset of
// output_mem gives the start of the structure that holds them, and a null answer is passed on
// before any arithmetic.
ProtoMem *mem_of(int protocol_index) {
    uint8_t *out = protoOutputMemGet(static_cast<unsigned>(protocol_index));
    if (out == nullptr) return nullptr;
    return reinterpret_cast<ProtoMem *>(out - offsetof(ProtoMem, output_mem));
}

// Changes the identity and nothing else, unlike protoMemInit, which also clears the memory.
// floor_write reads its source protocol from this same variable, so library and floor write as the
// same protocol.
void act_as(int protocol_index) { gMyProtocolIndex = protocol_index; }

// Takes any iteration number: even ones give pattern 0, odd ones pattern 1.
const uint8_t *pattern(int i) { return g_pattern[i & 1]; }

void load_table(int matching, int len, int total) {
    if (matching == g_table_matching && len == g_table_len && total == g_table_total) return;
    ProtoExchgTable *t = gProtoExchgTablePtr;
    // The matching entries go last, so a scan passes all the others first. With total 1024 and
    // matching 64, entries 0 to 959 go to kOther and 960 to 1023 to kDest; with len 4 the latter
    // land at offsets 0, 4 and so on up to 252.
    const int others = total - matching;
    for (int k = 0; k < total; ++k) {
        ProtoExchgEntry &e = t->entries[k];
        e.tag = 0x1000 + k;
        e.src_protocol = kWriter;
        if (k < others) {
            e.src_offset = BUSXCHG_OUT_MEM_SIZE + kRangeLen * k;
            e.dst_protocol = kOther;
            // The remainder keeps the destination inside the output memory when there are more
            // entries than 8-byte slots, so later entries share slots with earlier ones.
            e.dst_offset = (kRangeLen * k) % BUSXCHG_OUT_MEM_SIZE;
            e.length = kRangeLen;
        } else {
            e.src_offset = 0;
            e.dst_protocol = kDest;
            e.dst_offset = (k - others) * len;
            e.length = len;
        }
    }
    // Scans stop at max_entry, so entries left over from a larger table need no clearing.
    t->max_entry = total;
    g_table_matching = matching;
    g_table_len = len;
    g_table_total = total;
}

void register_dest_ranges(int mode) {
    // Even with the ranges in place the identity must be restored, since an operation run before
    // may have left this process acting as a reader or as kScale.
    if (mode == g_dest_mode) {
        act_as(kWriter);
        return;
    }
    if (protoMemInit(kDest) != 0) die("protoMemInit(dest) failed");
    // The key is k + 1, so keys start at 1, and the last argument stores k as the range's private
    // data. The ranges lie end to end without overlap, so each output byte belongs to exactly one
    // of them.
    for (int k = 0; k < BUSXCHG_OUT_MEM_SIZE / kRangeLen; ++k)
        if (register_mem_out(k + 1, k * kRangeLen, kRangeLen, mode, nullptr, 0, 0, k) != 0)
            die("register_mem_out failed");
    register_mem_done();
    act_as(kWriter);
    g_dest_mode = mode;
}

void setup_readers() {
    if (protoMemInit(kPlainReader) != 0) die("protoMemInit(plain reader) failed");
    for (int k = 0; k < BUSXCHG_OUT_MEM_SIZE / kRangeLen; ++k)
        register_mem_out(k + 1, k * kRangeLen, kRangeLen, BUSXCHG_NOTIFY_CHANGED, g_fallback + k * kRangeLen, 1, 0, 0);
    register_mem_done();
    // The plain read floor is a bare memcpy, which is a fair lower bound only while the library
    // has no time-outs to test for this memory. A single range with a time-out would spoil the
    // comparison, so the run stops here.
    if (g_mem[kPlainReader]->supervision_active != 0) die("plain reader is supervised");

    if (protoMemInit(kSupReader) != 0) die("protoMemInit(supervised reader) failed");
    for (int k = 0; k < BUSXCHG_OUT_MEM_SIZE / kRangeLen; ++k)
        if (register_mem_out(k + 1, k * kRangeLen, kRangeLen, BUSXCHG_NOTIFY_CHANGED, g_fallback + k * kRangeLen, 1,
                             kSupTimeoutMs, 0) != 0)
            die("register_mem_out with a time-out failed");
    register_mem_done();
    act_as(kWriter);
}

// The monotonic clock is common to all processes of the host, so a time taken in the owner can be
// subtracted from one taken in its parent.
uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void *shared_alloc(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("mmap of shared memory failed");
    // New anonymous pages are already zero; writing them makes this process take its page faults
    // here rather than during a measurement.
    std::memset(p, 0, bytes);
    return p;
}

void stop_child(pid_t pid) {
    // kill treats 0 and negative numbers as process groups or as every reachable process, so a pid
    // that was never filled in must not get that far.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// ---- the owner process ------------------------------------------------------

namespace {

// The server callback receives only the connection slot, so owner_main leaves the options, the log
// and the hook here for it. They are set after the fork, in the child's own copy.
const OwnerOptions *g_owner_opts;
OwnerLog *g_owner_log;
std::function<void(uint64_t)> g_after_event;
uint8_t g_owner_buf[BUSXCHG_OUT_MEM_SIZE];
uint8_t g_owner_range_buf[kRangeLen];

void owner_on_readable(int *slot) {
    IntercomRangeEvent event;
    int n = intercom_recv_range_event(slot, &event);
    if (n <= 0) return;  // end of stream or a bad message: the helper closed it
    for (int i = 0; i < n; ++i) {
        MemRange *r = protoGetMemRange(event.range_ids[i]);
        if (r == nullptr) continue;
        // end is the last byte of the range, not one past it: start 8 and end 15 give a length of
        // 8.
        if (outputMemRead(r->start, r->end - r->start + 1, g_owner_buf, nullptr) != 0)
            g_owner_log->bad_reads = g_owner_log->bad_reads + 1;
    }
    // Taken after every reported range has been read, so a latency computed from it includes the
    // reads. The count is raised last, after the stamp and last_ns that belong to it.
    const uint64_t t = now_ns();
    const uint64_t k = g_owner_log->events;
    if (g_owner_opts->stamps != nullptr && k < g_owner_opts->max_stamps) g_owner_opts->stamps[k] = t;
    g_owner_log->last_ns = t;
    g_owner_log->events = k + 1;
    // The sender closes after its one message: done with this connection.
    close(*slot);
    *slot = 0;
    if (g_after_event) g_after_event(k + 1);
    // Testing ack_every first keeps 0 away from the remainder. With ack_every 4, a byte goes out
    // after events 4, 8, 12 and so on, once the connection is closed and the hook has run.
    if (g_owner_opts->ack_every > 0 && (k + 1) % g_owner_opts->ack_every == 0) {
        char c = 'a';
        if (write(g_owner_opts->ack_fd, &c, 1) != 1) _exit(3);
    }
}

// Runs in the child and never returns. The order matters to the parent: ranges registered, server
// listening, on_start finished, and only then the ready byte, so start_owner returns when events
// can already be received.
[[noreturn]] void owner_main(const OwnerOptions &options, OwnerLog *log, int ready_fd) {
    g_owner_opts = &options;
    g_owner_log = log;
    g_after_event = options.after_event;
    if (options.own_registration) {
        if (protoMemInit(options.protocol) != 0) _exit(2);
        if (register_mem_out(1, 0, kRangeLen, BUSXCHG_NOTIFY_ALWAYS, g_owner_range_buf, 0, 0, 0) != 0) _exit(2);
        register_mem_done();
    } else {
        act_as(options.protocol);
    }
    if (intercom_svr_init(options.protocol, owner_on_readable) != 0) _exit(2);
    if (options.on_start) options.on_start();
    char c = 'r';
    if (write(ready_fd, &c, 1) != 1) _exit(2);
    close(ready_fd);

    // The wait loop of a protocol process.
    int wait_ms = proto_do_timer();
    for (;;) {
        // select overwrites the set, so it is rebuilt on each turn, after an interrupted wait as
        // well.
        fd_set set;
        FD_ZERO(&set);
        int max_fd = -1;
        intercom_svr_setup_fd(&set, &max_fd);
        timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
        // A negative wait_ms means no timer is pending and select blocks until a descriptor is
        // ready; 1500 becomes 1 s and 500000 us. After a time-out the set is empty, and the turn
        // serves only the timers.
        int r = select(max_fd + 1, &set, nullptr, nullptr, wait_ms < 0 ? nullptr : &tv);
        if (r < 0) {
            if (errno == EINTR) continue;
            _exit(4);
        }
        intercom_svr_chk_fd(&set);
        wait_ms = proto_do_timer();
    }
}

}  // namespace

// End of file also makes the descriptor readable, but read then returns 0 and the result is false.
// A peer that dies is therefore noticed at once instead of after the time-out.
bool wait_byte(int fd, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r;
    do {
        r = select(fd + 1, &set, nullptr, nullptr, &tv);
    } while (r < 0 && errno == EINTR);
    if (r != 1) return false;
    char c;
    return read(fd, &c, 1) == 1;
}

pid_t start_owner(const OwnerOptions &options, OwnerLog *log) {
    int ready[2];
    if (pipe(ready) != 0) die("pipe failed");
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(ready[0]);
        owner_main(options, log, ready[1]);
    }
    // The parent's copy of the write end must be closed before waiting. Otherwise a child that
    // fails during startup would not produce an end of file, and the wait would last the full 20
    // seconds.
    close(ready[1]);
    bool ok = wait_byte(ready[0], 20000);
    close(ready[0]);
    if (!ok) die("the owner process did not start");
    return pid;
}

// ---- floors -------------------------------------------------------------------

namespace {

// One slot per output byte is enough: a byte queues at most one range, and floor_write starts
// again at slot 0 for each entry.
MemRange *g_floor_queue[BUSXCHG_OUT_MEM_SIZE];

struct FloorAddress {
    sockaddr_un addr;
    socklen_t len = 0;
};
FloorAddress g_floor_addr[BUSXCHG_MAX_PROTOCOLS];

// Builds the address on first use and keeps it, with len 0 marking one not built yet. The length
// counts the characters of the path without its terminating null.
const FloorAddress &floor_address(int protocol) {
    FloorAddress &a = g_floor_addr[protocol];
    if (a.len == 0) {
        std::memset(&a.addr, 0, sizeof a.addr);
        a.addr.sun_family = AF_UNIX;
        int n = std::snprintf(a.addr.sun_path, sizeof a.addr.sun_path, BUSXCHG_SOCKET_PATH_FMT, protocol);
        a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n));
    }
    return a;
}

// The wire's little-endian fields, on any host.
inline void put16(uint8_t *p, uint16_t v) { busxchg::wire::store_le16(p, v); }
inline void put32(uint8_t *p, int32_t v) { busxchg::wire::store_i32(p, v); }

void floor_send(int protocol, MemRange *const *queued, int count, int32_t bit_offset, int32_t bit_size) {
    const FloorAddress &a = floor_address(protocol);
    // floor_message lowers next by the number of ids it took. With 600 ranges queued and 256 ids
    // per message, three connections carry 256, 256 and 88.
    for (int next = count; next > 0;) {
        uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
        const size_t size = floor_message(msg, queued, &next, bit_offset, bit_size);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the benchmark.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0) send(fd, msg, size, MSG_NOSIGNAL);
        close(fd);
    }
}

}  // namespace

// Clearing the queued bit is what lets the next write queue the range again. The hit bit stays
// set.
void floor_sent(MemRange *r) { r->state &= ~(BUSXCHG_STATE_WRITTEN | BUSXCHG_STATE_CHANGED | BUSXCHG_STATE_QUEUED); }

size_t floor_message(uint8_t *msg, MemRange *const *queued, int *next, int32_t bit_offset, int32_t bit_size) {
    const int n = *next < BUSXCHG_EVENT_MAX_IDS ? *next : BUSXCHG_EVENT_MAX_IDS;
    std::memset(msg, 0, BUSXCHG_EVENT_HDR_SIZE);
    put16(msg + BUSXCHG_EVENT_OFF_CMD, BUSXCHG_EVENT_CMD);
    // The body is three 32-bit fields (bit offset, bit size, count) followed by the ids, so two
    // ids give 12 + 8 = 20 bytes.
    put16(msg + BUSXCHG_EVENT_OFF_BODY_LEN, static_cast<uint16_t>(12 + 4 * n));
    put32(msg + BUSXCHG_EVENT_OFF_BIT_OFFSET, bit_offset);
    put32(msg + BUSXCHG_EVENT_OFF_BIT_SIZE, bit_size);
    put32(msg + BUSXCHG_EVENT_OFF_COUNT, n);
    for (int i = 0; i < n; ++i) {
        MemRange *r = queued[--*next];
        put32(msg + BUSXCHG_EVENT_OFF_IDS + 4 * i, r->range_id);
        floor_sent(r);
    }
    return static_cast<size_t>(BUSXCHG_EVENT_HDR_SIZE + 4 * n);
}

void floor_write(int offset, int size, const uint8_t *data, bool events, bool per_call, FloorSink sink) {
    const ProtoExchgTable *t = gProtoExchgTablePtr;
    const int me = gMyProtocolIndex;
    bool taken = false;
    int32_t call_now = 0;
    for (int i = 0; i < t->max_entry; ++i) {
        const ProtoExchgEntry &e = t->entries[i];
        if (e.src_protocol != me || e.dst_protocol >= t->fieldbus_num) continue;
        // An entry matches when the first byte of the write lies in its source range. The copy is
        // then cut at the end of that range: 8 bytes written at offset 0 into an entry of length 4
        // copy 4.
        if (offset < e.src_offset || offset >= e.src_offset + e.length) continue;
        const int d = offset - e.src_offset;
        const int c = size < e.length - d ? size : e.length - d;
        ProtoMem *mem = g_mem[e.dst_protocol];
        uint8_t *out = mem->output_mem + e.dst_offset + d;
        OutByteCtl *ctl = mem->out_ctl + e.dst_offset + d;
        int queued = 0;
        // The clock is read at the first entry that takes bytes and reused for later ones, so a
        // call that matches nothing reads no clock.
        if (per_call && c > 0 && !taken) {
            call_now = sys_clock_ms();
            taken = true;
        }
        for (int j = 0; j < c; ++j) {
            const bool changed = out[j] != data[j];
            if (changed) out[j] = data[j];
            if (per_call) {
                ctl[j].update_ms = call_now;
            } else {
                ctl[j].update_ms = sys_clock_ms();
                const int32_t now = sys_clock_ms();
                (void)now;
            }
            // The links another process wrote are followed only once checked,
            // as the library must: each must name an element of its pool.
            const RangeListNode *node = busxchg::seg::node_at(mem, busxchg::seg::load(&ctl[j].range_list));
            if (node == nullptr) continue;
            MemRange *r = busxchg::seg::range_at(mem, busxchg::seg::load(&node->range));
            if (r == nullptr) continue;
            r->state |= BUSXCHG_STATE_HIT | BUSXCHG_STATE_WRITTEN | (changed ? BUSXCHG_STATE_CHANGED : 0u);
            // The queued bit makes a range enter the queue once, however many of its bytes are
            // hit: eight bytes written to an 8-byte range give one id.
            if (events && (r->state & BUSXCHG_STATE_QUEUED) == 0) {
                r->state |= BUSXCHG_STATE_QUEUED;
                g_floor_queue[queued++] = r;
            }
        }
        // Sent before the next entry is scanned, because the queue is reused and one message goes
        // to one protocol only. Positions are in bits, so 8 bytes at offset 0 are reported as 0
        // and 64.
        if (queued > 0) (sink != nullptr ? sink : floor_send)(e.dst_protocol, g_floor_queue, queued, offset * 8, size * 8);
    }
}

void floor_supervised_read(const uint8_t *src, uint8_t *dst, int len) {
    for (int i = 0; i < len; ++i) {
        (void)sys_clock_ms();
        dst[i] = src[i];
    }
}

void floor_supervised_read_per_call(ProtoMem *mem, uint8_t *dst, int len) {
    const uint32_t now = static_cast<uint32_t>(sys_clock_ms());
    for (int i = 0; i < len; ++i) {
        const OutByteCtl &ctl = mem->out_ctl[i];
        // The deadline is computed unsigned and compared through a signed difference, so it
        // survives a wrap of the millisecond clock. Updated at 1000 with a time-out of 500, a byte
        // is still fresh at 1500 (difference 0) and stale at 1501 (difference -1).
        if (ctl.timeout_ms != 0 && mem->touch_state[i] == 0 &&
            static_cast<int32_t>(static_cast<uint32_t>(ctl.update_ms) + static_cast<uint32_t>(ctl.timeout_ms) - now) < 0)
            mem->output_mem[i] = ctl.fallback;
        dst[i] = mem->output_mem[i];
    }
}

// ---- measured operations --------------------------------------------------------

namespace {

void write_setup(int matching, int len, int mode, int size, bool lib, bool events, bool per_call = false) {
    act_as(kWriter);
    load_table(matching, len);
    register_dest_ranges(mode);
    // Two writes: the first report of every range hit is made here, and the
    // last pattern written is pattern(1), so iteration 0 changes every byte.
    for (int w = 0; w < 2; ++w) {
        if (lib)
            inputMemWrite(0, size, pattern(w));
        else
            floor_write(0, size, pattern(w), events, per_call);
    }
}

// Ranges of 2 bytes: the first 2048 cover the output memory once, the next
// 2048 cover it again, so 4096 ranges take all 8192 nodes.
void clear_scale() {
    // Leaves this process acting as kScale, which is what makes the registrations that follow land
    // in that memory.
    if (protoMemInit(kScale) != 0) die("protoMemInit(scale) failed");
}

// n ranges of one byte each, bytes 0..n-1 in ascending order, key k + 1.
void register_ascending(int n) {
    for (int k = 0; k < n; ++k) register_mem_out(k + 1, k, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0);
}

// The same bytes from n-1 down to 0, key n - k.
void register_descending(int n) {
    // Byte k keeps key k + 1 in every order, so the ascending, descending and shuffled runs end
    // with the same ranges and differ only in the order of insertion.
    for (int k = n - 1; k >= 0; --k) register_mem_out(k + 1, k, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0);
}

// The same bytes in one fixed shuffled order per n, made before the
// measured work.
std::vector<int> shuffled(int n) {
    std::vector<int> order(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) order[static_cast<size_t>(k)] = k;
    // A fixed seed gives the same order in every run and program, so results can be compared. The
    // shift below drops the low bits, which repeat with short periods in a generator that wraps at
    // a power of two.
    uint32_t x = 12345;
    for (int k = n - 1; k > 0; --k) {
        x = x * 1664525u + 1013904223u;
        std::swap(order[static_cast<size_t>(k)], order[(x >> 8) % static_cast<uint32_t>(k + 1)]);
    }
    return order;
}

void register_in_order(const std::vector<int> &order) {
    for (int k : order) register_mem_out(k + 1, k, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0);
}

void register_scale(int n, bool one_key) {
    for (int k = 0; k < n; ++k)
        register_mem_out(one_key ? 1 : k + 1, (2 * k) % BUSXCHG_OUT_MEM_SIZE, 2, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0,
                         0);
}

}  // namespace

std::vector<Op> all_ops() {
    std::vector<Op> ops;
    const int sizes[] = {8, 64, 512, 4096};
    const int write_iters[] = {3000, 1000, 200, 40};
    for (int ev = 0; ev < 2; ++ev) {
        const bool events = ev == 1;
        const char *kind = events ? "event" : "noevent";
        const int mode = events ? BUSXCHG_NOTIFY_ALWAYS : 0;
        for (int s = 0; s < 4; ++s) {
            const int size = sizes[s];
            // The lambdas capture by value because they run long after these loop variables are
            // gone. One matching entry spans the whole output memory, so the size of the write
            // alone decides how many bytes are copied.
            ops.push_back({std::string("write/lib/") + kind + "/" + std::to_string(size), write_iters[s],
                           [=] { write_setup(1, BUSXCHG_OUT_MEM_SIZE, mode, size, true, events); }, nullptr,
                           [=](int i) { inputMemWrite(0, size, pattern(i)); }});
            ops.push_back({std::string("write/floor/") + kind + "/" + std::to_string(size), write_iters[s],
                           [=] { write_setup(1, BUSXCHG_OUT_MEM_SIZE, mode, size, false, events); }, nullptr,
                           [=](int i) { floor_write(0, size, pattern(i), events); }});
            if (size < 512) continue;
            // The same writes with one clock reading per call.
            ops.push_back({std::string("write/lib_call/") + kind + "/" + std::to_string(size), write_iters[s],
                           [=] { write_setup(1, BUSXCHG_OUT_MEM_SIZE, mode, size, true, events); }, nullptr,
                           [=](int i) { inputMemWrite(0, size, pattern(i)); }, BUSXCHG_CLOCK_PER_CALL});
            ops.push_back({std::string("write/floor_call/") + kind + "/" + std::to_string(size), write_iters[s],
                           [=] { write_setup(1, BUSXCHG_OUT_MEM_SIZE, mode, size, false, events, true); }, nullptr,
                           [=](int i) { floor_write(0, size, pattern(i), events, true); }, BUSXCHG_CLOCK_PER_CALL});
        }
    }

    const int n = BUSXCHG_OUT_MEM_SIZE;
    // The read operations only switch identity, so setup_readers must have run before any of them.
    ops.push_back({"read/lib/plain/4096", 3000, [] { act_as(kPlainReader); }, nullptr,
                   [=](int) { outputMemRead(0, n, g_read_buf, nullptr); }});
    ops.push_back({"read/floor/plain/4096", 3000, [] { act_as(kPlainReader); }, nullptr,
                   [=](int) { std::memcpy(g_read_buf, g_mem[kPlainReader]->output_mem, n); }});
    ops.push_back({"read/lib/supervised/4096", 60, [] { act_as(kSupReader); }, nullptr,
                   [=](int) { outputMemRead(0, n, g_read_buf, nullptr); }});
    ops.push_back({"read/floor/supervised/4096", 60, [] { act_as(kSupReader); }, nullptr,
                   [=](int) { floor_supervised_read(g_mem[kSupReader]->output_mem, g_read_buf, n); }});
    ops.push_back({"read/lib_call/supervised/4096", 600, [] { act_as(kSupReader); }, nullptr,
                   [=](int) { outputMemRead(0, n, g_read_buf, nullptr); }, BUSXCHG_CLOCK_PER_CALL});
    ops.push_back({"read/floor_call/supervised/4096", 600, [] { act_as(kSupReader); }, nullptr,
                   [=](int) { floor_supervised_read_per_call(g_mem[kSupReader], g_read_buf, n); },
                   BUSXCHG_CLOCK_PER_CALL});

    // The entries are 4 bytes long, so 1024 of them fill the 4096 bytes of output memory exactly;
    // a larger count would run past its end.
    const int matching[] = {1, 64, 1024};
    const int entry_iters[] = {2000, 300, 20};
    for (int m = 0; m < 3; ++m) {
        const int count = matching[m];
        ops.push_back({"entries/lib/" + std::to_string(count), entry_iters[m],
                       [=] { write_setup(count, 4, 0, 4, true, false); }, nullptr,
                       [](int i) { inputMemWrite(0, 4, pattern(i)); }});
        ops.push_back({"entries/floor/" + std::to_string(count), entry_iters[m],
                       [=] { write_setup(count, 4, 0, 4, false, false); }, nullptr,
                       [](int i) { floor_write(0, 4, pattern(i), false); }});
    }

    const int scale[] = {1024, 4096};
    const int scale_iters[] = {6, 2};
    for (int s = 0; s < 2; ++s) {
        const int count = scale[s];
        ops.push_back({"register/" + std::to_string(count), scale_iters[s], [] {},
                       [](int) { clear_scale(); }, [=](int) { register_scale(count, false); }});
        // Each iteration consumes the ranges it removes, so the unmeasured prepare step clears the
        // memory and registers them again every time.
        ops.push_back({"unregister/" + std::to_string(count), scale_iters[s], [] {},
                       [=](int) {
                           clear_scale();
                           register_scale(count, false);
                       },
                       [=](int) {
                           for (int k = 0; k < count; ++k) unregister_mem_out(k + 1);
                       }});
        ops.push_back({"unregister_onekey/" + std::to_string(count), scale_iters[s], [] {},
                       [=](int) {
                           clear_scale();
                           register_scale(count, true);
                       },
                       [](int) { unregister_mem_out(1); }});
        ops.push_back({"register_1b/" + std::to_string(count), scale_iters[s], [] {}, [](int) { clear_scale(); },
                       [=](int) { register_ascending(count); }});
        ops.push_back({"register_1b_desc/" + std::to_string(count), scale_iters[s], [] {},
                       [](int) { clear_scale(); }, [=](int) { register_descending(count); }});
        ops.push_back({"register_1b_rand/" + std::to_string(count), scale_iters[s], [] {},
                       [](int) { clear_scale(); },
                       [order = shuffled(count)](int) { register_in_order(order); }});
        ops.push_back({"unregister_1b/" + std::to_string(count), scale_iters[s], [] {},
                       [=](int) {
                           clear_scale();
                           register_ascending(count);
                       },
                       [=](int) {
                           for (int k = 0; k < count; ++k) unregister_mem_out(k + 1);
                       }});
    }
    // Every operation runs in the clock mode it was made for, whatever ran
    // before it.
    for (Op &op : ops)
        op.setup = [mode = op.clock_mode, setup = op.setup] {
            busxchg_set_clock_mode(mode);
            setup();
        };
    return ops;
}

}  // namespace bxbench
