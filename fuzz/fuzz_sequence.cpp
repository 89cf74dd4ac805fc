// Sequence fuzzer: drives the public functions with arbitrary arguments
// against real protocol memories and checks after every call that nothing
// outside the segments changed, that no call takes longer than a time bound
// and that every list stays well formed.  An input may also scribble over
// any word of any segment between calls, as a damaged or hostile process
// could; the list shapes are then no longer the library's to keep, so only
// the other checks apply to such an input.
//
// The segments are attached behind guard pages (this program's shmat wraps
// the system's), the slack between a segment's end and its last page must
// stay zero, and every caller buffer is an exact-size heap block.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "busxchg.h"
#include "isolate.h"

namespace {

// ---- system services of this program: a clock the input drives ----------

int32_t fake_now = 1000;

// ---- guarded attachment ------------------------------------------------------

struct Guarded {
    uint8_t *base;
    size_t size;
    size_t mapped;  // whole pages of the attachment
};
std::vector<Guarded> attached;
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

using shmat_fn = void *(*)(int, const void *, int);

void fail(const char *what) {
    std::fprintf(stderr, "fuzz_sequence: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t sys_clock_ms(void) { return fake_now; }
extern "C" __attribute__((visibility("default"))) int Scf_getSupportedFieldbusNum(void) { return 6; }

// Every segment the library attaches lands between two inaccessible pages.
extern "C" __attribute__((visibility("default"))) void *shmat(int id, const void *addr, int flags) {
    static shmat_fn real = reinterpret_cast<shmat_fn>(dlsym(RTLD_NEXT, "shmat"));
    shmid_ds info{};
    if (addr != nullptr || shmctl(id, IPC_STAT, &info) != 0) return real(id, addr, flags);
    size_t mapped = (info.shm_segsz + kPage - 1) / kPage * kPage;
    void *area = mmap(nullptr, mapped + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return reinterpret_cast<void *>(-1);
    uint8_t *at = static_cast<uint8_t *>(area) + kPage;
    void *p = real(id, at, flags | SHM_REMAP);
    if (p == reinterpret_cast<void *>(-1)) return p;
    attached.push_back({static_cast<uint8_t *>(p), info.shm_segsz, mapped});
    return p;
}

namespace {

// ---- range event sink: a listener on every socket path --------------------

int listeners[BUSXCHG_MAX_PROTOCOLS];

void listen_everywhere() {
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, BUSXCHG_SOCKET_PATH_FMT, i);
        unlink(sa.sun_path);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0)
            fail("cannot listen");
        fcntl(fd, F_SETFL, O_NONBLOCK);
        listeners[i] = fd;
    }
}

void drain_events() {
    for (int fd : listeners) {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) break;
            IntercomRangeEvent ev;
            while (intercom_recv_range_event(&c, &ev) > 0) {}
            if (c > 0) close(c);
        }
    }
}

// ---- checks -------------------------------------------------------------------

// The checks are not part of what is fuzzed: no coverage feedback from them.
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

NO_COVERAGE void check_slack() {
    for (const Guarded &g : attached)
        for (size_t i = g.size; i < g.mapped; ++i)
            if (g.base[i] != 0) fail("write past the end of a segment");
}

constexpr uint32_t kRangeOff = offsetof(ProtoMem, range_pool);
constexpr uint32_t kNodeOff = offsetof(ProtoMem, node_pool);

NO_COVERAGE int range_index(uint32_t off) {
    if (off < kRangeOff || (off - kRangeOff) % sizeof(MemRange) != 0) return -1;
    uint32_t k = (off - kRangeOff) / sizeof(MemRange);
    return k < BUSXCHG_MAX_RANGES ? static_cast<int>(k) : -1;
}

NO_COVERAGE int node_index(uint32_t off) {
    if (off < kNodeOff || (off - kNodeOff) % sizeof(RangeListNode) != 0) return -1;
    uint32_t j = (off - kNodeOff) / sizeof(RangeListNode);
    return j < BUSXCHG_MAX_NODES ? static_cast<int>(j) : -1;
}

enum : uint8_t { kFree = 1, kOut = 2, kIn = 3 };

NO_COVERAGE void check_lists(const ProtoMem *m) {
    static uint8_t range_home[BUSXCHG_MAX_RANGES];
    static uint8_t node_seen[BUSXCHG_MAX_NODES];
    static int nodes_of[BUSXCHG_MAX_RANGES];
    std::memset(range_home, 0, sizeof range_home);
    std::memset(node_seen, 0, sizeof node_seen);
    std::memset(nodes_of, 0, sizeof nodes_of);

    for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k)
        if (m->range_pool[k].range_id != k) fail("range_id differs from its index");

    int ranges = 0;
    auto walk_ranges = [&](uint32_t head, uint8_t home, bool sorted) NO_COVERAGE {
        int32_t last_start = INT_MIN;
        for (uint32_t off = head; off != 0;) {
            int k = range_index(off);
            if (k < 0) fail("range link out of bounds");
            if (range_home[k] != 0) fail("range on two lists (or a cycle)");
            range_home[k] = home;
            ++ranges;
            const MemRange &r = m->range_pool[k];
            if (sorted && r.start < last_start) fail("range list not sorted by start");
            last_start = r.start;
            off = r.link;
        }
    };
    walk_ranges(m->free_range_head, kFree, false);
    walk_ranges(m->out_range_head, kOut, true);
    walk_ranges(m->in_range_head, kIn, true);
    if (ranges != BUSXCHG_MAX_RANGES) fail("a range descriptor was lost");

    int nodes = 0;
    for (uint32_t off = m->free_link_head; off != 0;) {
        int j = node_index(off);
        if (j < 0) fail("free node link out of bounds");
        if (node_seen[j]) fail("node on two lists (or a cycle)");
        node_seen[j] = 1;
        ++nodes;
        off = m->node_pool[j].next;
    }
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
        for (uint32_t off = m->out_ctl[n].range_list; off != 0;) {
            int j = node_index(off);
            if (j < 0) fail("range_list link out of bounds");
            if (node_seen[j]) fail("node on two lists (or a cycle)");
            node_seen[j] = 1;
            ++nodes;
            int k = range_index(m->node_pool[j].range);
            if (k < 0) fail("node without a valid range");
            if (range_home[k] != kOut) fail("node points at a range that is not registered");
            const MemRange &r = m->range_pool[k];
            if (n < r.start || n > r.end) fail("node links a byte its range does not cover");
            ++nodes_of[k];
            off = m->node_pool[j].next;
        }
    }
    if (nodes != BUSXCHG_MAX_NODES) fail("a range list node was lost");
    for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) {
        if (range_home[k] != kOut) continue;
        const MemRange &r = m->range_pool[k];
        if (nodes_of[k] != r.end - r.start + 1) fail("a range does not link each of its bytes once");
    }
}

// Milliseconds of the monotonic clock (the library's clock is the input's).
int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
constexpr int64_t kCallBoundMs = 2000;

ProtoMem *memory(int i) {
    uint8_t *out = protoOutputMemGet(static_cast<unsigned>(i));
    return out != nullptr ? reinterpret_cast<ProtoMem *>(out - offsetof(ProtoMem, output_mem)) : nullptr;
}

// Only the owner changes the lists of a memory, so after each call the own
// memory is checked; every memory at the end of an input.
void check_own() {
    check_slack();
    if (gMyProtocolIndex >= 0 && gMyProtocolIndex < BUSXCHG_MAX_PROTOCOLS)
        if (ProtoMem *m = memory(gMyProtocolIndex)) check_lists(m);
}

void check_all() {
    check_slack();
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i)
        if (ProtoMem *m = memory(i)) check_lists(m);
}

// ---- input decoding -----------------------------------------------------------

class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ >= end_; }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    int32_t raw() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return static_cast<int32_t>(v);
    }
    // Mostly small numbers and the edges that matter, sometimes anything.
    int32_t arg() {
        static const int32_t edges[16] = {0, 1, -1, 7, 8, 255, 256, 511, 512, 4095, 4096, 4097,
                                          8191, 8192, INT_MAX, INT_MIN};
        uint8_t b = u8();
        switch (b >> 6) {
        case 0: return b & 63;
        case 1: return edges[b & 15];
        case 2: return static_cast<int32_t>(u8() | (u8() << 8)) & 0x1fff;
        default: return raw();
        }
    }

private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// A caller buffer of exactly the bytes a call may touch (at most 8192).
struct Buffer {
    explicit Buffer(int32_t n, Input &in) : size(n < 0 ? 0 : (n > 8192 ? 8192 : n)) {
        p = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size)));
        for (int32_t i = 0; i < size; ++i) p[i] = in.u8();
    }
    ~Buffer() { std::free(p); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    int32_t size;
    uint8_t *p;
};

// A length argument clamped to what the buffer holds when it is positive.
int32_t clamp_len(int32_t n) { return n > 8192 ? 8192 : n; }

// Set by a scribble: the input has damaged a segment behind the library's back.
bool scribbled = false;

// Overwrites one word of the table or of a protocol memory: a head, a link,
// a count, an entry, a state or a time stamp, or any word at all.
void scribble(Input &in) {
    const int target = in.u8() % 7;
    uint8_t *base = target == 0 ? reinterpret_cast<uint8_t *>(gProtoExchgTablePtr)
                                : reinterpret_cast<uint8_t *>(memory(target - 1));
    if (base == nullptr) return;
    const uint8_t how = in.u8();
    const uint32_t a = static_cast<uint32_t>(in.arg());
    uint32_t off = 0;
    if (target == 0) {
        off = how & 1 ? offsetof(ProtoExchgTable, max_entry)
                      : offsetof(ProtoExchgTable, entries) + 4 * (a % (BUSXCHG_MAX_ENTRIES * 6));
    } else {
        switch (how % 8) {
        case 0: off = offsetof(ProtoMem, free_range_head); break;
        case 1: off = offsetof(ProtoMem, free_link_head); break;
        case 2: off = offsetof(ProtoMem, out_range_head); break;
        case 3: off = offsetof(ProtoMem, in_range_head); break;
        case 4: off = kRangeOff + sizeof(MemRange) * (a % BUSXCHG_MAX_RANGES) + 4 * (in.u8() % 10); break;
        case 5: off = kNodeOff + sizeof(RangeListNode) * (a % BUSXCHG_MAX_NODES) + 4 * (in.u8() % 2); break;
        case 6: off = offsetof(ProtoMem, out_ctl) + sizeof(OutByteCtl) * (a % BUSXCHG_OUT_MEM_SIZE) + 4 * (in.u8() % 4); break;
        default: off = 4 * (a % (BUSXCHG_MEM_SIZE / 4)); break;
        }
    }
    uint32_t value = 0;
    const uint32_t v = static_cast<uint32_t>(in.arg());
    switch (in.u8() % 4) {
    case 0: value = kRangeOff + sizeof(MemRange) * (v % BUSXCHG_MAX_RANGES); break;  // a valid descriptor link
    case 1: value = kNodeOff + sizeof(RangeListNode) * (v % BUSXCHG_MAX_NODES); break;  // a valid node link
    case 2: value = v; break;
    default: value = static_cast<uint32_t>(in.raw()); break;
    }
    std::memcpy(base + off, &value, sizeof value);
    scribbled = true;
}

void run_one(Input &in) {
    switch (in.u8() % 25) {
    case 0: protoMemInit(in.arg() % 8); break;
    case 1: {
        int key = in.arg() & 7, start = in.arg(), len = clamp_len(in.arg()), mode = in.u8() % 6;
        uint16_t dir = static_cast<uint16_t>(in.u8() % 4);
        int timeout = in.u8() % 3 == 0 ? 0 : in.arg();
        bool with_buf = in.u8() % 4 != 0;
        Buffer buf(len, in);
        register_mem_out(key, start, len, mode, with_buf ? buf.p : nullptr, dir, timeout, in.arg());
        break;
    }
    case 2: register_mem_in(in.arg(), in.arg(), in.arg()); break;
    case 3: unregister_mem_out(in.arg() & 7); break;
    case 4: register_mem_done(); break;
    case 5: {
        int offset = in.arg(), size = clamp_len(in.arg());
        Buffer data(size, in);
        inputMemWrite(offset, size, data.p);
        break;
    }
    case 6: {
        int bit_offset = in.arg(), bit_count = clamp_len(in.arg());
        Buffer bits(bit_count < 0 ? 0 : (bit_count + 7) / 8, in);
        inputMemWriteBit(bit_offset, bit_count, bits.p);
        break;
    }
    case 7: inputMemTouch(in.arg(), in.arg(), in.arg()); break;
    case 8: {
        int offset = in.arg(), len = clamp_len(in.arg());
        Buffer data(len, in);
        int32_t age = 0;
        outputMemRead(offset, len, data.p, in.u8() & 1 ? &age : nullptr);
        break;
    }
    case 9: {
        int bit_offset = in.arg(), bit_count = clamp_len(in.arg());
        Buffer bits(bit_count < 0 ? 0 : (bit_count - 1) / 8 + 1, in);
        int32_t age = 0;
        if (bit_count >= 0) outputMemReadBit(bit_offset, bit_count, bits.p, &age);
        break;
    }
    case 10: {
        int offset = in.arg(), len = clamp_len(in.arg());
        Buffer data(len, in);
        statusMemWrite(offset, len, data.p);
        break;
    }
    case 11: statusMemSet(in.arg(), clamp_len(in.arg()), in.arg()); break;
    case 12: statusMemUpdateBit(in.arg(), in.u8() & 1); break;
    case 13: {
        int proto = in.arg() % 8, offset = in.arg(), len = clamp_len(in.arg());
        Buffer data(len, in);
        statusMemRead(proto, offset, len, data.p);
        break;
    }
    case 14: {
        int type = in.u8() % 5, count = clamp_len(in.arg());
        Buffer data(count, in);
        _do_swap(type, data.p, count);
        break;
    }
    case 15: fake_now = static_cast<int32_t>(static_cast<uint32_t>(fake_now) + static_cast<uint32_t>(in.arg())); break;
    case 16: {  // rewrite one table entry: the table is outside input too
        int k = in.u8() % 16;
        ProtoExchgEntry &e = gProtoExchgTablePtr->entries[k];
        e.tag = in.arg();
        e.src_protocol = in.u8() % 8 - 1;
        e.src_offset = in.arg();
        e.dst_protocol = in.u8() % 9 - 1;
        e.dst_offset = in.arg();
        e.length = in.arg();
        break;
    }
    case 17: gProtoExchgTablePtr->max_entry = in.u8() % 18; break;
    case 18: gProtoExchgTablePtr->fieldbus_num = in.u8() % 10 - 1; break;
    case 19: {
        int id = in.arg();
        protoGetMemRange(id);
        protoGetRangePrivateData(id);
        protoGetRangeUserBuf(id);
        break;
    }
    case 20: {
        int proto = in.arg() % 8;
        int steps = 0;
        for (MemRange *r = get_output_range(proto); r != nullptr && steps < 5000; r = protoNextMemRange(r)) ++steps;
        for (MemRange *r = get_input_range(proto); r != nullptr && steps < 10000; r = protoNextMemRange(r)) ++steps;
        if (steps >= 10000) fail("range list walk does not end");
        check_mem_range_ready(proto);
        break;
    }
    case 21: protoOutputMemGet(static_cast<unsigned>(in.arg())); break;
    case 22: gMyProtocolIndex = in.u8() % 8 - 1; break;  // a caller may set it wrongly
    case 24: scribble(in); break;
    default: {  // many ranges at once, to reach the pool limits
        int len = in.u8() % 3, step = in.u8() % 5 + 1, count = in.u8() * 8;
        for (int i = 0; i < count; ++i) register_mem_out(i & 7, (i * step) % 4096, len, 2, nullptr, 0, 0, 0);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string why = bxtest::isolate();
    if (!why.empty()) fail(why.c_str());
    listen_everywhere();
    if (protoDataExchgInit() != 0) fail("set-up failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every input starts from a freshly loaded system: 6 cleared memories,
    // an empty table, this process serving protocol 0.
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) _proto_mem_init(i, memory(i));
    std::memset(gProtoExchgTablePtr->entries, 0, sizeof gProtoExchgTablePtr->entries);
    gProtoExchgTablePtr->max_entry = 0;
    gProtoExchgTablePtr->fieldbus_num = BUSXCHG_MAX_PROTOCOLS;
    gMyProtocolIndex = 0;
    fake_now = 1000;
    scribbled = false;

    Input in(data, size);
    for (int ops = 0; !in.empty() && ops < 64; ++ops) {
        const int64_t t0 = mono_ms();
        run_one(in);
        // A sound memory never asks for this much; a damaged one must not either.
        if (mono_ms() - t0 > kCallBoundMs) fail("a call took longer than its time bound");
        drain_events();
        if (scribbled)
            check_slack();
        else
            check_own();
    }
    if (scribbled)
        check_slack();
    else
        check_all();
    return 0;
}
