// Every table and pool at its limit at once: 4096 descriptors and 8192 nodes
// in use, 1024 table entries each applied to one 4096-byte write, a write
// that queues more ranges than one event holds.  Each works, and the next
// registration or entry beyond a limit is refused without changing anything.
// The fake clock stands still at 5000 ms, so every report is predictable.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "exchange_scenario.h"

using namespace bxload;

namespace {

constexpr int32_t kClock = 5000;

// Events and connections as the destination's wait loop sees them.
bxtest::Received &g_rx = bxtest::received();

// Serves until the writer says its write returned, then until every
// connection was read to its end.
bool serve_write(bxtest::Pipe &written, int timeout_ms = 60000) {
    const int64_t deadline = mono_ms() + timeout_ms;
    while (written.wait(0) != 'd') {
        if (mono_ms() > deadline) return false;
        serve_once(5);
    }
    return serve_until_drained(10000);
}

// A writer process as protocol 0: on each command c it writes pattern(c)
// at input offset 0 and answers 'd'; 'q' ends it.
bxtest::Child command_writer(Scenario &s, bxtest::Pipe &command, bxtest::Pipe &answer,
                             const std::function<std::vector<uint8_t>(char)> &pattern) {
    return bxtest::spawn([&s, &command, &answer, pattern] {
        redirect_stdout(writer_output(0));
        if (protoMemInit(0) != 0) {
            s.log.add("writer (protocol 0): protoMemInit failed");
            return 1;
        }
        answer.signal('r');
        for (char c; (c = command.wait(120000)) != 0;) {
            if (c == 'q') return 0;
            std::vector<uint8_t> data = pattern(c);
            if (inputMemWrite(0, static_cast<int>(data.size()), data.data()) != 0)
                s.log.add("writer (protocol 0): inputMemWrite of %zu bytes failed", data.size());
            answer.signal('d');
        }
        s.log.add("writer (protocol 0): no command for 120 s");
        return 1;
    });
}

// The ids of the events in g_rx, counted per range id.
std::vector<uint32_t> id_counts() {
    std::vector<uint32_t> counts(BUSXCHG_MAX_RANGES, 0);
    for (const IntercomRangeEvent &ev : g_rx.events)
        for (int i = 0; i < ev.range_count; ++i) ++counts[static_cast<size_t>(ev.range_ids[i])];
    return counts;
}

// The messages one queue of total ids goes out in: full ones of 256, then
// the rest.
std::vector<int> split_of(int total) {
    std::vector<int> sizes;
    for (; total > 0; total -= BUSXCHG_EVENT_MAX_IDS) sizes.push_back(std::min(total, BUSXCHG_EVENT_MAX_IDS));
    return sizes;
}

// Logs, for one write, whether its events came as the expected messages,
// one per connection, with the request's bit offset and size.
void check_messages(FailureLog &log, const char *what, int total_ids, int32_t bit_size) {
    std::vector<int> sizes;
    for (const IntercomRangeEvent &ev : g_rx.events) {
        sizes.push_back(ev.range_count);
        if (ev.bit_offset != 0 || ev.bit_size != bit_size)
            log.add("%s: an event carries bit offset %d and bit size %d, want 0 and %d", what, ev.bit_offset,
                    ev.bit_size, bit_size);
    }
    std::sort(sizes.rbegin(), sizes.rend());
    if (sizes != split_of(total_ids))
        log.add("%s: %zu messages (largest %d ids, smallest %d) for %d ids, want %zu", what, sizes.size(),
                sizes.empty() ? 0 : sizes.front(), sizes.empty() ? 0 : sizes.back(), total_ids,
                split_of(total_ids).size());
    for (int n : g_rx.per_connection)
        if (n != 1) log.add("%s: a connection carried %d messages, want exactly one", what, n);
    if (g_rx.per_connection.size() != sizes.size())
        log.add("%s: %zu connections for %zu messages", what, g_rx.per_connection.size(), sizes.size());
    if (g_rx.bad != 0) log.add("%s: %d malformed events", what, g_rx.bad);
}

int modes_of(int i) {
    static constexpr int kModes[] = {1, 2, 4, 0};
    return kModes[i % 4];
}

}  // namespace

// 4096 ranges of two bytes, every output byte covered twice: all 4096
// descriptors and 8192 nodes in use.  One 4096-byte write reports every
// range, in messages of 256 ids; the same write again reports the mode 2
// ranges only; with a range unregistered, a registration
// needing three nodes is refused and one needing two gets the freed
// descriptor and is reported on its first write.
TEST(Limits, AllDescriptorsAndNodesInUse) {
    bxtest::clock_set(kClock);
    ScenarioRun run;
    Scenario *s = run.s;
    bxtest::RunResult loaded = run_loader({{0x1, 0, 0, kDst, 0, BUSXCHG_OUT_MEM_SIZE}}, "one.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;

    auto pattern = [](char phase) {
        std::vector<uint8_t> data(BUSXCHG_OUT_MEM_SIZE);
        for (size_t n = 0; n < data.size(); ++n) {
            data[n] = static_cast<uint8_t>((n * 7 + 1) & 0xff);
            if (phase == '3') data[n] ^= 0xff;  // every byte changes
        }
        return data;
    };
    // Descriptor i: bytes 2i, 2i+1 for i < 2048, then bytes 2(i-2048)+1 and
    // the next, the last one over bytes 4094 and 4095.
    auto start_of = [](int i) { return i < 2048 ? 2 * i : i < 4095 ? 2 * (i - 2048) + 1 : 4094; };

    ChildGroup group;
    bxtest::Pipe to_writer, from_writer, dst_ready;
    bxtest::Child dst = bxtest::spawn([&] {
        redirect_stdout("/var/tmp/destination.out");
        FailureLog &log = s->log;
        if (protoMemInit(kDst) != 0 || intercom_svr_init(kDst, bxtest::record_event) != 0) {
            log.add("destination: set-up failed");
            return 1;
        }
        ProtoMem *mem = bxtest::mem_of(kDst);
        for (int i = 0; i < BUSXCHG_MAX_RANGES; ++i)
            if (register_mem_out(i + 1, start_of(i), 2, modes_of(i), nullptr, 0, 0, i + 1) != 0)
                log.add("destination: registration %d (bytes %d..%d) refused", i, start_of(i), start_of(i) + 1);
        if (mem->free_range_head != 0 || mem->free_link_head != 0)
            log.add("destination: descriptors or nodes left over with every one in use");

        // Beyond the limits: nothing may change.
        std::unique_ptr<ProtoMem> before(new ProtoMem(*mem));
        uint8_t buf[4] = {1, 2, 3, 4};
        if (register_mem_out(9001, 0, 0, 2, nullptr, 0, 0, 0) != -1)
            log.add("destination: a 4097th output range (length 0) was accepted");
        if (register_mem_out(9002, 10, 1, 2, buf, 1, 100, 0) != -1)
            log.add("destination: a 4097th output range (length 1) was accepted");
        if (register_mem_in(9003, 0, 1) != -1) log.add("destination: a 4097th input range was accepted");
        if (long at = bxtest::first_difference(before.get(), mem, sizeof(ProtoMem)); at >= 0)
            log.add("destination: a refused registration changed byte 0x%lx of its memory", at);
        register_mem_done();
        const int fds = bxtest::open_fd_count();
        dst_ready.signal('r');
        if (from_writer.wait(30000) != 'r') return 1;

        auto phase = [&](char c, const std::vector<uint32_t> &want, const char *what) {
            g_rx.clear();
            to_writer.signal(c);
            if (!serve_write(from_writer)) log.add("%s: the write did not end", what);
            std::vector<uint32_t> got = id_counts();
            int total = 0;
            for (int id = 0; id < BUSXCHG_MAX_RANGES; ++id) {
                total += static_cast<int>(want[static_cast<size_t>(id)]);
                if (got[static_cast<size_t>(id)] != want[static_cast<size_t>(id)])
                    log.add("%s: range %d (bytes %d..%d, mode %d) reported %u times, want %u", what, id,
                            protoGetMemRange(id)->start, protoGetMemRange(id)->end, protoGetMemRange(id)->notify_mode,
                            got[static_cast<size_t>(id)], want[static_cast<size_t>(id)]);
            }
            check_messages(log, what, total, 8 * BUSXCHG_OUT_MEM_SIZE);
            const std::vector<uint8_t> data = pattern(c);
            for (int id = 0; id < BUSXCHG_MAX_RANGES; ++id) {
                const MemRange *r = protoGetMemRange(id);
                uint8_t got_bytes[2];
                if (outputMemRead(r->start, 2, got_bytes, nullptr) != 0 ||
                    std::memcmp(got_bytes, &data[static_cast<size_t>(r->start)], 2) != 0) {
                    log.add("%s: range %d (bytes %d..%d) reads %02x %02x, want %02x %02x", what, id, r->start,
                            r->end, got_bytes[0], got_bytes[1], data[static_cast<size_t>(r->start)],
                            data[static_cast<size_t>(r->start) + 1]);
                    break;
                }
            }
        };

        // The first write reports every range; a mode 4 range twice: its
        // first byte marks it, its second is reported by mode 4's own rule,
        // the clock being 1000 ms past the 0 left by registration.
        std::vector<uint32_t> want(BUSXCHG_MAX_RANGES);
        for (int i = 0; i < BUSXCHG_MAX_RANGES; ++i) want[static_cast<size_t>(i)] = modes_of(i) == 4 ? 2 : 1;
        phase('1', want, "first write");
        // The same values at the same clock reading: mode 2 only.
        for (int i = 0; i < BUSXCHG_MAX_RANGES; ++i) want[static_cast<size_t>(i)] = modes_of(i) == 2 ? 1 : 0;
        phase('2', want, "the same write again");

        // One range goes: one descriptor and two nodes are free.
        const int freed = 3000;
        const int freed_start = start_of(freed);
        unregister_mem_out(freed + 1);
        before.reset(new ProtoMem(*mem));
        if (register_mem_out(9004, 100, 3, 2, nullptr, 0, 0, 0) != -1)
            log.add("destination: a range of 3 bytes was accepted with 2 nodes free");
        if (long at = bxtest::first_difference(before.get(), mem, sizeof(ProtoMem)); at >= 0)
            log.add("destination: the refused registration changed byte 0x%lx of its memory", at);
        if (register_mem_out(9005, freed_start, 2, 0, nullptr, 0, 0, 0) != 0)
            log.add("destination: a range of 2 bytes was refused with 2 nodes free");
        if (protoGetMemRange(freed)->owner_key != 9005)
            log.add("destination: the new range did not get the freed descriptor %d", freed);
        if (register_mem_in(9006, 0, 1) != -1) log.add("destination: an input range was accepted with none free");
        for (int i = 0; i < BUSXCHG_MAX_RANGES; ++i) {
            const int mode = modes_of(i);
            want[static_cast<size_t>(i)] = mode == 1 || mode == 2 ? 1 : mode == 4 ? 2 : 0;  // both bytes change
        }
        want[freed] = 1;  // mode 0, but its first write
        phase('3', want, "a changing write");

        to_writer.signal('q');
        if (bxtest::open_fd_count() != fds)
            log.add("destination: %d descriptors at the start, %d at the end", fds, bxtest::open_fd_count());
        return 0;
    });
    group.add(dst);
    ASSERT_EQ(dst_ready.wait(), 'r') << "the destination did not come up";
    bxtest::Child writer = command_writer(*s, to_writer, from_writer, pattern);
    group.add(writer);

    int st = bxtest::wait_child(dst, 240000);
    EXPECT_EQ(st, 0) << "destination (protocol 1): " << status_text(st);
    st = bxtest::wait_child(writer, 10000);
    EXPECT_EQ(st, 0) << "writer (protocol 0): " << status_text(st);
    EXPECT_EQ(read_file(writer_output(0)), "") << "the writer printed";
    EXPECT_EQ(read_file("/var/tmp/destination.out"), "") << "the destination printed";
}

namespace {

// The full table: 1024 entries from protocol 0 input 0..4095 to protocols
// 1..5 at shifting offsets (most of them running past the output memory's
// end, where nothing is written).
ProtoExchgEntry full_table_entry(int k) {
    return {0x2000 + k, 0, 0, 1 + k % 5, (k * 37) % BUSXCHG_OUT_MEM_SIZE, BUSXCHG_OUT_MEM_SIZE};
}

std::vector<uint8_t> full_table_data() {
    std::vector<uint8_t> data(BUSXCHG_OUT_MEM_SIZE);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 13 + i / 256 + 1) & 0xff);
    return data;
}

// Protocol 1's ranges in the full-table test: 16 of 256 bytes, then 4 of
// 1024 over them: every output byte in two ranges, all 8192 nodes in use.
struct Span {
    int start, len, mode;
};
std::vector<Span> full_table_ranges() {
    std::vector<Span> r;
    for (int i = 0; i < 16; ++i) r.push_back({256 * i, 256, modes_of(i)});
    for (int i = 0; i < 4; ++i) r.push_back({1024 * i, 1024, modes_of(i + 1)});
    return r;
}

// What the write does to protocol 1, entry by entry: how often each range
// is reported and how many ids each entry's events carry (as marking and
// reporting are defined, with the clock standing still).
struct Reports {
    std::vector<uint32_t> per_range;
    std::vector<int> per_entry;  // ids sent for each entry into protocol 1
};
Reports expected_reports() {
    const std::vector<Span> ranges = full_table_ranges();
    const std::vector<uint8_t> data = full_table_data();
    std::vector<uint8_t> mem(BUSXCHG_OUT_MEM_SIZE, 0);
    std::vector<bool> hit(ranges.size(), false), queued(ranges.size(), false);
    std::vector<int32_t> last(ranges.size(), 0);
    Reports rep;
    rep.per_range.assign(ranges.size(), 0);
    for (int k = 0; k < BUSXCHG_MAX_ENTRIES; ++k) {
        const ProtoExchgEntry e = full_table_entry(k);
        if (e.dst_protocol != kDst) continue;
        int ids = 0;
        for (int n = e.dst_offset; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
            const uint8_t v = data[static_cast<size_t>(n - e.dst_offset)];
            const bool changed = mem[static_cast<size_t>(n)] != v;
            mem[static_cast<size_t>(n)] = v;
            for (size_t r = 0; r < ranges.size(); ++r) {
                if (n < ranges[r].start || n >= ranges[r].start + ranges[r].len) continue;
                const int mode = ranges[r].mode;
                bool mark = false, queue = false;
                if (!hit[r]) {
                    mark = true;
                } else if (mode == 1) {
                    mark = changed;
                } else if (mode == 2) {
                    mark = true;
                } else if (mode == 4 && (changed || kClock - last[r] - 1000 >= 0)) {
                    last[r] = kClock;
                    queue = true;
                }
                if (mark) {
                    hit[r] = true;
                    queue = !queued[r];
                }
                if (queue) {
                    queued[r] = true;
                    ++rep.per_range[r];
                    ++ids;
                }
            }
        }
        std::fill(queued.begin(), queued.end(), false);  // sent after the entry
        rep.per_entry.push_back(ids);
    }
    return rep;
}

const ProtoExchgTable *attach_table_read_only() {
    int id = shmget(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, 0666);
    if (id < 0) return nullptr;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<const ProtoExchgTable *>(p);
}

}  // namespace

// A configuration of 1025 entries: the loader keeps 1024 and says so; one
// 4096-byte write then goes through every one of them, into five protocol
// memories, and the destination with all its nodes in use is told exactly
// as the reporting rules say.
TEST(Limits, WriteThroughEveryEntryOfAFullTable) {
    bxtest::clock_set(kClock);
    ScenarioRun run;
    Scenario *s = run.s;
    std::vector<ProtoExchgEntry> entries;
    for (int k = 0; k < BUSXCHG_MAX_ENTRIES; ++k) entries.push_back(full_table_entry(k));
    entries.push_back({0xffff, 0, 0, kDst, 0, BUSXCHG_OUT_MEM_SIZE});  // one too many
    bxtest::RunResult loaded = run_loader(entries, "full.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    EXPECT_EQ(loaded.err, bxtest::xchgload_path() + ": more than 1024 entries, the rest is ignored\n");
    const ProtoExchgTable *table = attach_table_read_only();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->max_entry, BUSXCHG_MAX_ENTRIES);
    EXPECT_EQ(table->entries[BUSXCHG_MAX_ENTRIES - 1].tag, 0x2000 + BUSXCHG_MAX_ENTRIES - 1);

    const Reports want = expected_reports();
    const std::vector<Span> ranges = full_table_ranges();
    ChildGroup group;
    bxtest::Pipe to_writer, from_writer, dst_ready;
    bxtest::Child dst = bxtest::spawn([&] {
        redirect_stdout("/var/tmp/destination.out");
        FailureLog &log = s->log;
        if (protoMemInit(kDst) != 0 || intercom_svr_init(kDst, bxtest::record_event) != 0) {
            log.add("destination: set-up failed");
            return 1;
        }
        for (size_t r = 0; r < ranges.size(); ++r)
            if (register_mem_out(1, ranges[r].start, ranges[r].len, ranges[r].mode, nullptr, 0, 0, 0) != 0)
                log.add("destination: registration of range %zu refused", r);
        if (register_mem_out(2, 0, 1, 2, nullptr, 0, 0, 0) != -1)
            log.add("destination: a range was accepted with no node free");
        register_mem_done();
        dst_ready.signal('r');
        if (from_writer.wait(30000) != 'r') return 1;

        std::vector<uint32_t> got(ranges.size(), 0);
        std::vector<int> sizes;
        g_rx.on_event = [&](const IntercomRangeEvent &ev) {
            sizes.push_back(ev.range_count);
            if (ev.bit_offset != 0 || ev.bit_size != 8 * BUSXCHG_OUT_MEM_SIZE)
                log.add("destination: an event carries bit offset %d and bit size %d", ev.bit_offset, ev.bit_size);
            for (int i = 0; i < ev.range_count; ++i) {
                const auto id = static_cast<size_t>(ev.range_ids[i]);
                if (id < got.size())
                    ++got[id];
                else
                    log.add("destination: an event names range %zu, which it did not register", id);
            }
        };
        to_writer.signal('w');
        if (!serve_write(from_writer, 240000)) log.add("destination: the write did not end");
        for (size_t r = 0; r < ranges.size(); ++r)
            if (got[r] != want.per_range[r])
                log.add("protocol 1 range %zu (bytes %d..%d, mode %d): reported %u times, want %u", r, ranges[r].start,
                        ranges[r].start + ranges[r].len - 1, ranges[r].mode, got[r], want.per_range[r]);
        std::vector<int> want_sizes;
        for (int ids : want.per_entry)
            for (int n : split_of(ids)) want_sizes.push_back(n);
        std::sort(sizes.begin(), sizes.end());
        std::sort(want_sizes.begin(), want_sizes.end());
        if (sizes != want_sizes)
            log.add("destination: %zu messages, want %zu", sizes.size(), want_sizes.size());
        for (int n : g_rx.per_connection)
            if (n != 1) log.add("destination: a connection carried %d messages, want exactly one", n);
        to_writer.signal('q');
        return 0;
    });
    group.add(dst);
    ASSERT_EQ(dst_ready.wait(), 'r') << "the destination did not come up";
    bxtest::Child writer = command_writer(*s, to_writer, from_writer, [](char) { return full_table_data(); });
    group.add(writer);

    int st = bxtest::wait_child(dst, 250000);
    EXPECT_EQ(st, 0) << "destination (protocol 1): " << status_text(st);
    st = bxtest::wait_child(writer, 10000);
    EXPECT_EQ(st, 0) << "writer (protocol 0): " << status_text(st);

    // Every entry in index order, each byte from the last entry that wrote it.
    const std::vector<uint8_t> data = full_table_data();
    std::vector<std::vector<uint8_t>> want_mem(BUSXCHG_MAX_PROTOCOLS, std::vector<uint8_t>(BUSXCHG_OUT_MEM_SIZE, 0));
    std::vector<std::vector<int>> by_entry(BUSXCHG_MAX_PROTOCOLS, std::vector<int>(BUSXCHG_OUT_MEM_SIZE, -1));
    for (int k = 0; k < BUSXCHG_MAX_ENTRIES; ++k) {
        const ProtoExchgEntry e = full_table_entry(k);
        for (int n = e.dst_offset; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
            want_mem[static_cast<size_t>(e.dst_protocol)][static_cast<size_t>(n)] =
                data[static_cast<size_t>(n - e.dst_offset)];
            by_entry[static_cast<size_t>(e.dst_protocol)][static_cast<size_t>(n)] = k;
        }
    }
    for (int p = 0; p < BUSXCHG_MAX_PROTOCOLS; ++p) {
        const uint8_t *out = bxtest::mem_of(p)->output_mem;
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
            const uint8_t w = want_mem[static_cast<size_t>(p)][static_cast<size_t>(n)];
            if (out[n] == w) continue;
            ADD_FAILURE() << "protocol " << p << " byte " << n << " (last written by entry "
                          << by_entry[static_cast<size_t>(p)][static_cast<size_t>(n)] << "): want 0x" << std::hex
                          << int{w} << " got 0x" << int{out[n]};
            break;
        }
    }
    int ids = 0, messages = 0;
    for (int n : want.per_entry) {
        ids += n;
        messages += static_cast<int>(split_of(n).size());
    }
    std::printf("limits: one 4096-byte write through 1024 entries: %d entries into protocol 1, %d ids in %d events\n",
                static_cast<int>(want.per_entry.size()), ids, messages);
    EXPECT_EQ(read_file(writer_output(0)), "") << "the writer printed";
}

// More ranges queued by one write than one event holds: 256 ids per
// message, the newest first, each message on a connection of its own.
TEST(Limits, MoreRangesThanOneEventHolds) {
    bxtest::clock_set(kClock);
    ScenarioRun run;
    Scenario *s = run.s;
    bxtest::RunResult loaded = run_loader({{0x1, 0, 0, kDst, 0, BUSXCHG_OUT_MEM_SIZE}}, "one.cfg");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    static constexpr int kCounts[] = {300, 256, 257, 1000};

    ChildGroup group;
    bxtest::Pipe to_writer, from_writer, dst_ready;
    bxtest::Child dst = bxtest::spawn([&] {
        redirect_stdout("/var/tmp/destination.out");
        FailureLog &log = s->log;
        if (protoMemInit(kDst) != 0 || intercom_svr_init(kDst, bxtest::record_event) != 0) {
            log.add("destination: set-up failed");
            return 1;
        }
        dst_ready.signal('r');
        if (from_writer.wait(30000) != 'r') return 1;
        for (int c = 0; c < static_cast<int>(std::size(kCounts)); ++c) {
            const int count = kCounts[c];
            char what[64];
            std::snprintf(what, sizeof what, "%d ranges", count);
            unregister_mem_out(c);  // the previous case's ranges
            for (int b = 0; b < count; ++b)
                if (register_mem_out(c + 1, b, 1, 2, nullptr, 0, 0, 0) != 0) log.add("%s: registration refused", what);
            g_rx.clear();
            to_writer.signal(static_cast<char>('0' + c));
            if (!serve_write(from_writer)) log.add("%s: the write did not end", what);
            check_messages(log, what, count, 8 * count);
            // The messages, newest ranges first: the first holds the ranges of
            // bytes count-1 down to count-256, the next the 256 before, ...
            std::vector<std::vector<int>> got;
            for (const IntercomRangeEvent &ev : g_rx.events) {
                std::vector<int> bytes;
                for (int i = 0; i < ev.range_count; ++i) bytes.push_back(protoGetMemRange(ev.range_ids[i])->start);
                got.push_back(bytes);
            }
            std::sort(got.begin(), got.end(), [](const auto &a, const auto &b) { return a.front() > b.front(); });
            std::vector<std::vector<int>> want;
            for (int top = count - 1; top >= 0; top -= BUSXCHG_EVENT_MAX_IDS) {
                std::vector<int> bytes;
                for (int b = top; b >= 0 && b > top - BUSXCHG_EVENT_MAX_IDS; --b) bytes.push_back(b);
                want.push_back(bytes);
            }
            if (got != want) {
                for (size_t m = 0; m < std::min(got.size(), want.size()); ++m)
                    if (got[m] != want[m]) {
                        log.add("%s: message %zu lists %zu ranges from byte %d, want %zu from byte %d", what, m,
                                got[m].size(), got[m].front(), want[m].size(), want[m].front());
                        break;
                    }
                if (got.size() != want.size()) log.add("%s: %zu messages, want %zu", what, got.size(), want.size());
            }
        }
        to_writer.signal('q');
        return 0;
    });
    group.add(dst);
    ASSERT_EQ(dst_ready.wait(), 'r') << "the destination did not come up";
    bxtest::Child writer = command_writer(*s, to_writer, from_writer, [](char c) {
        return std::vector<uint8_t>(static_cast<size_t>(kCounts[c - '0']), static_cast<uint8_t>(c));
    });
    group.add(writer);

    int st = bxtest::wait_child(dst, 120000);
    EXPECT_EQ(st, 0) << "destination (protocol 1): " << status_text(st);
    st = bxtest::wait_child(writer, 10000);
    EXPECT_EQ(st, 0) << "writer (protocol 0): " << status_text(st);
    EXPECT_EQ(read_file(writer_output(0)), "") << "the writer printed";
}
