/*
 * Drives writer processes and a destination process through the exchange and checks that what
 * arrives is what was sent. The range layout and the exchange table come from the same region
 * arithmetic, and a range's index in the layout serves as its id throughout. Writers record in the
 * shared Scenario what each request should leave at the destination; the destination reads a range
 * when an event names it and counts the report. Once the done flags of all writers are set, it
 * compares its last reads with those records. Child processes report mismatches through the shared
 * log, while the gtest macros are used in the test process.
 */
#include "exchange_scenario.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bxload {

namespace {

// Twelve tiles plus the three overlapping ranges make 15 ids per writer. small_range_of multiplies
// by this, so it must match the number of ranges range_layout pushes in one pass of its writer
// loop.
constexpr int kRangesPerWriter = kSmallRanges + 3;
// One mode per tile. If kSmallRanges grew, the missing entries would silently become mode 0, so
// extend this list with it.
constexpr int kSmallModes[kSmallRanges] = {1, 2, 4, 0, 3, 1, 2, 4, 0, 3, 1, 2};
constexpr int kUnreachedRanges = 10;
// Writer 4's region, the highest, ends at byte 2207, so ranges from 3000 on touch no writer's
// bytes.
constexpr int kUnreachedStart = 3000;

// Modes whose ranges must have been read with the final values. The remaining modes, 0 and 3, are
// judged by their report count in finish().
bool reporting_mode(int mode) { return mode == 1 || mode == 2 || mode == 4; }

}  // namespace

// Regions are half open and have gaps between them: writer 0 owns 64..159, writer 1 owns 576..671,
// and byte 160 yields -1.
int writer_of_dst(int n) {
    for (int w = 0; w < kWriters; ++w)
        if (n >= region_dst(w) && n < region_dst(w) + kRegionLen) return w;
    return -1;
}

int writer_of_src(int off) {
    for (int w = 0; w < kWriters; ++w)
        if (off >= region_src(w) && off < region_src(w) + kRegionLen) return w;
    return -1;
}

// The push order is a contract: start() checks that each range gets its index as descriptor, and
// on_event() and finish() look ranges up by that id.
std::vector<RangeSpec> range_layout(int timeout_ms) {
    std::vector<RangeSpec> layout;
    for (int w = 0; w < kWriters; ++w) {
        const int base = region_dst(w);
        for (int k = 0; k < kSmallRanges; ++k)
            layout.push_back({base + kSmallLen * k, kSmallLen, kSmallModes[k], w, timeout_ms});
        layout.push_back({base + 16, 16, 1, w, timeout_ms});                  // over two small ranges
        // Covers base+44..base+51, four bytes from each entry, so its final contents depend on
        // writes through both.
        layout.push_back({base + kEntryLen - 4, 8, 4, w, timeout_ms});        // across both entries
        layout.push_back({base, kRegionLen, 2, w, timeout_ms});               // the whole region
    }
    static constexpr int kOtherModes[] = {1, 2, 4, 0, 3};
    // Ten ranges over five modes give each mode twice. Writer -1 makes the report checks expect
    // silence from them.
    for (int i = 0; i < kUnreachedRanges; ++i)
        layout.push_back({kUnreachedStart + 40 * i, 20, kOtherModes[i % 5], -1, 0});
    return layout;
}

// Finds the tile, not the overlapping ranges that also hold the byte. Byte 600 belongs to writer
// 1, whose region starts at 576, so the result is 15 + 24 / 8 = 18.
int small_range_of(int n) {
    int w = writer_of_dst(n);
    if (w < 0) return -1;
    return w * kRangesPerWriter + (n - region_dst(w)) / kSmallLen;
}

std::vector<ProtoExchgEntry> exchange_table() {
    std::vector<ProtoExchgEntry> table;
    const int padding = BUSXCHG_MAX_ENTRIES - 2 * kWriters;
    for (int k = 0; k < padding; ++k) {
        // Five writers and four kinds of padding share no factor, so every writer gets every kind
        // within 20 consecutive entries.
        const int w = k % kWriters;
        const int p = kWriterProtocol[w];
        ProtoExchgEntry e{};
        e.tag = 0x1000 + k;
        switch (k % 4) {
        case 0:  // the writer's protocol, past the offsets it writes at
            // Requests may run past the region's end into this source range, but none starts
            // there, and the start decides which entry applies. The target lies inside the next
            // writer's region, so a wrong match would disturb bytes that are checked.
            e = {e.tag, p, region_src(w) + kRegionLen + k % 50, kDst, region_dst((w + 1) % kWriters) + k % 64, 20};
            break;
        case 1:  // the destination as a source: it writes no input
            e = {e.tag, kDst, 0, p, 0, BUSXCHG_OUT_MEM_SIZE};
            break;
        case 2: {  // the writer's own range, to no protocol of the system
            static constexpr int kNoProtocol[] = {-1, 6, 7};
            // The source range matches every request of the writer, so the destination protocol
            // alone has to rule this entry out.
            e = {e.tag, p, region_src(w), kNoProtocol[k % 3], 0, kRegionLen};
            break;
        }
        default:  // ends one byte before the writer's range
            // For writer 1 this covers source bytes 222..271, while its requests start at 272 or
            // later. The target lies from byte 3000 up, where the unreached ranges are, so an
            // off-by-one match would show there.
            e = {e.tag, p, region_src(w) - 50, kDst, kUnreachedStart + k % 400, 50};
            break;
        }
        table.push_back(e);
    }
    // Both entries keep the same distance between source and destination, so source region_src(w)
    // + off always lands at region_dst(w) + off. The expectations in writer_main rely on that.
    for (int w = 0; w < kWriters; ++w) {
        const int p = kWriterProtocol[w];
        table.push_back({0xa00 + w, p, region_src(w), kDst, region_dst(w), kEntryLen});
        table.push_back({0xb00 + w, p, region_src(w) + kEntryLen, kDst, region_dst(w) + kEntryLen, kEntryLen});
    }
    return table;
}

std::string writer_output(int w) { return "/var/tmp/writer" + std::to_string(w) + ".out"; }

// ---- writer ----------------------------------------------------------------

int writer_main(Scenario &s, int w, const WriterPlan &plan, bxtest::Pipe &ready, bxtest::Pipe &go) {
    redirect_stdout(writer_output(w));
    const int p = kWriterProtocol[w];
    WriterState &me = s.writer[w];
    // Any byte other than 'r' makes start_writers give up, so a failed attach is known at once
    // instead of after a timeout.
    if (protoMemInit(p) != 0) {
        s.log.add("writer %d (protocol %d): protoMemInit failed", w, p);
        ready.signal('f');
        return 1;
    }
    ready.signal();
    // The go comes after all writers are attached and have their scheduling policy. The wait is
    // bounded so that a writer does not linger if the test gives up first.
    if (go.wait(60000) != 'g') {
        s.log.add("writer %d (protocol %d): no go from the test", w, p);
        return 1;
    }

    // The shift generator below would stay at zero forever if seeded with zero. An odd constant
    // times 1..5 is never zero in 32 bits, and each writer gets its own repeatable sequence.
    uint32_t rng = 0x9e3779b9u * static_cast<uint32_t>(w + 1);
    auto next = [&rng] {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    // The longest request is 110 bytes, at offset 0, which fits in these 112.
    uint8_t data[kRegionLen + 16];
    auto fill = [&](int n) {
        // Keeping the top bit clear separates ordinary data from markers (0x80..0x8b) and fallback
        // bytes (0xc0..0xff), so a byte's value shows where it came from.
        for (int i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(next() & 0x7f);
    };
    int failures = 0;
    const RunQueueWait run_queue_wait;

    // One request at source offset region_src + off, and what it must do to
    // the destination: the entry whose source range holds the start gets
    // the bytes up to its end; the rest of the request is dropped.
    // Per entry of the region: sys_clock_ms before its last write (the
    // write's time stamps are taken during the call, so at or after it).
    constexpr int kEntries = kRegionLen / kEntryLen;
    int32_t entry_write_ms[kEntries] = {};
    bool entry_written[kEntries] = {};
    auto write = [&](int off, int size) {
        // The added 1 keeps a call that begins in millisecond 0 from looking like no call at all.
        // all_writers_held_for takes it off again.
        me.in_write_since = s.now_ms() + 1;
        const int32_t before = sys_clock_ms();
        const int64_t waited0 = run_queue_wait.us();
        const int64_t t0 = mono_us();
        const int r = inputMemWrite(region_src(w) + off, size, data);
        // Time spent runnable but not running is subtracted: 900 us elapsed with 700 us of waiting
        // counts as 200. The two figures are sampled separately, so the difference can dip below
        // zero and is clamped before it is narrowed to unsigned.
        const int64_t took = std::max<int64_t>(0, mono_us() - t0 - (run_queue_wait.us() - waited0));
        me.in_write_since = 0;
        me.last_write_ms = sys_clock_ms();
        // Only the entry that holds the start takes bytes of a write.
        if (off >= 0 && off < kRegionLen && size > 0) {
            entry_write_ms[off / kEntryLen] = before;
            entry_written[off / kEntryLen] = true;
            // Finds the earliest stamp among entries written so far; an unwritten entry's 0 is no
            // stamp and must not take part. The unsigned subtraction read as signed survives a
            // wrap of the 32-bit clock: 0x7ffffff0 against 0x80000010 gives -32, hence older.
            int32_t oldest = before;
            for (int e = 0; e < kEntries; ++e)
                if (entry_written[e] && static_cast<int32_t>(static_cast<uint32_t>(entry_write_ms[e]) -
                                                             static_cast<uint32_t>(oldest)) < 0)
                    oldest = entry_write_ms[e];
            me.oldest_write_ms = oldest;
        }
        // Every failure counts towards the exit status, but the first five alone are logged, which
        // keeps a persistent error from flooding the shared log.
        if (r != 0 && failures++ < 5)
            s.log.add("writer %d (protocol %d): inputMemWrite(%d, %d) returned %d", w, p, region_src(w) + off, size, r);
        const uint32_t us = static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX));
        if (us > me.max_write_us) me.max_write_us = us;
        // Predicts the result of the request. With off 40 and size 20, the first entry has d = 40
        // and c = min(20, 8) = 8, so bytes 40..47 are expected to change and the other 12 are
        // dropped.
        for (int e = 0; e < kRegionLen; e += kEntryLen) {
            if (off < e || off >= e + kEntryLen) continue;
            const int d = off - e;
            const int c = std::min(size, kEntryLen - d);
            for (int j = 0; j < c; ++j) {
                const int n = region_dst(w) + e + d + j;
                // Plain bytes need no lock here, because the writers' destination regions do not
                // overlap.
                s.expect[n] = data[j];
                s.written[n] = 1;
            }
        }
        me.writes.fetch_add(1);
    };

    const int64_t deadline = mono_ms() + 1000 * static_cast<int64_t>(plan.seconds);
    while (!s.stop_all && !me.stop && !s.abort && mono_ms() < deadline) {
        // Two requests are needed, as one that starts in the first entry never reaches the second.
        if (plan.whole_region) {
            fill(kEntryLen);
            write(0, kEntryLen);
            fill(kEntryLen);
            write(kEntryLen, kEntryLen);
        } else {
            // Any start in the region; some requests run past the region's end.
            const int off = static_cast<int>(next() % kRegionLen);
            // The size runs from 1 to 110 - off, so a request can end up to 14 bytes past the
            // region: off 90 allows 1..20.
            const int size = 1 + static_cast<int>(next() % static_cast<uint32_t>(kRegionLen + 14 - off));
            fill(size);
            write(off, size);
        }
    }
    // stop_all ends the loop above but still lets the final writes happen; a writer's own stop
    // flag or an abort skips them.
    if (plan.final_writes && !me.stop && !s.abort) {
        fill(kRegionLen);
        write(0, kRegionLen);  // reaches the first entry's 48 bytes only
        fill(kEntryLen);
        write(kEntryLen, kEntryLen);
        // Each range over the region, overlapping ones included, contains the first byte of some
        // tile, so each sees a marker among its last changes. The range across both entries, for
        // example, gets marker 6 at offset 48.
        for (int k = 0; k < kSmallRanges; ++k) {
            data[0] = marker_of(k);
            write(kSmallLen * k, 1);
        }
    }
    // Set after the last update of expect. The atomic store makes those plain bytes visible to a
    // destination that has seen the flag.
    me.done = 1;
    return failures == 0 ? 0 : 1;
}

// ---- destination -------------------------------------------------------------

namespace {
// The server callback gets a slot and no object pointer, so it finds its Destination here. That
// allows one active Destination per process.
Destination *g_current = nullptr;
}

Destination::Destination(Scenario &s, const DestinationPlan &plan)
    : s_(s), plan_(plan), layout_(range_layout(plan.timeout_ms)) {
    for (const RangeSpec &r : layout_) {
        // The fallback depends on the byte's address, not its place in the range, so overlapping
        // ranges agree. Byte 80 is 0xd0 in its tile, in the 16-byte range and in the whole-region
        // range.
        std::vector<uint8_t> fb(static_cast<size_t>(r.len));
        for (int j = 0; j < r.len; ++j) fb[static_cast<size_t>(j)] = fallback_of(r.start + j);
        fallback_.push_back(fb);
        last_read_.emplace_back(static_cast<size_t>(r.len));
    }
    reports_.assign(layout_.size(), 0);
    g_current = this;
}

Destination::~Destination() {
    // The check keeps the end of an older object from unhooking a newer one.
    if (g_current == this) g_current = nullptr;
}

bool Destination::start() {
    if (protoMemInit(kDst) != 0) {
        s_.log.add("destination (protocol %d): protoMemInit failed", kDst);
        return false;
    }
    if (intercom_svr_init(kDst, &Destination::on_readable) != 0) {
        s_.log.add("destination (protocol %d): intercom_svr_init failed", kDst);
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < layout_.size(); ++i) {
        const RangeSpec &r = layout_[i];
        const int id = static_cast<int>(i);
        // Private data is id + 1, so a value of 0 decodes to index -1 and cannot pass for range 0.
        // The buffers in fallback_ are not resized after construction, so the pointer holds for
        // the object's lifetime.
        if (register_mem_out(1000 + id, r.start, r.len, r.mode, fallback_[i].data(), 0, r.timeout_ms, id + 1) != 0) {
            s_.log.add("destination: register_mem_out of range %d (bytes %d..%d) refused", id, r.start,
                       r.start + r.len - 1);
            ok = false;
            continue;
        }
        const MemRange *m = protoGetMemRange(id);
        if (m == nullptr || m->start != r.start || m->end != r.start + r.len - 1 || m->private_data != id + 1) {
            s_.log.add("destination: range %d (bytes %d..%d) did not get descriptor %d", id, r.start,
                       r.start + r.len - 1, id);
            ok = false;
        }
    }
    register_mem_done();
    // Counted after the server and the registrations are set up, so that whatever they keep open
    // belongs to the baseline finish() compares with.
    fds_start_ = bxtest::open_fd_count();
    s_.dst_fds_start = fds_start_;
    return ok;
}

bool Destination::serve(int timeout_ms, int extra_fd) {
    bool extra_ready = false;
    serve_once(timeout_ms, extra_fd, &extra_ready);
    return extra_ready;
}

void Destination::on_readable(int *slot) {
    IntercomRangeEvent ev;
    // The event is received before g_current is checked, so it is taken from the connection even
    // when no object is there to handle it.
    const int n = intercom_recv_range_event(slot, &ev);
    if (g_current == nullptr) return;
    if (n > 0) g_current->on_event(ev);
    if (n < 0) g_current->s_.log.add("destination: a malformed or truncated range event");
}

void Destination::on_event(const IntercomRangeEvent &ev) {
    ++events_;
    s_.events.fetch_add(1);
    s_.ids.fetch_add(static_cast<uint32_t>(ev.range_count));
    // Events carry bit positions: bit offset 2176 is byte 272, the start of writer 1's source
    // region. An offset inside a byte is rejected, as writers send whole bytes.
    const int w = ev.bit_offset % 8 == 0 ? writer_of_src(ev.bit_offset / 8) : -1;
    if (w < 0 || ev.bit_size <= 0 || ev.bit_size % 8 != 0) {
        s_.log.add("destination: an event with bit offset %d and bit size %d, which is no writer's request",
                   ev.bit_offset, ev.bit_size);
        return;
    }
    writer_seen_[w] = true;
    for (int i = 0; i < ev.range_count; ++i) {
        const int id = ev.range_ids[i];
        // The id must agree with the private data set at registration and lie inside the layout
        // before it is used as an index.
        const int index = protoGetRangePrivateData(id) - 1;
        if (index != id || index < 0 || index >= static_cast<int>(layout_.size())) {
            s_.log.add("destination: an event of writer %d names range id %d, which the destination did not register",
                       w, id);
            continue;
        }
        const RangeSpec &r = layout_[static_cast<size_t>(id)];
        if (r.writer != w)
            s_.log.add("destination: range %d (bytes %d..%d, writer %d) was reported in an event of writer %d", id,
                       r.start, r.start + r.len - 1, r.writer, w);
        // Overwrites the previous read, so last_read_ shows the range as of its latest report.
        // Writers keep running meanwhile, so it may hold data newer than the write behind this
        // event.
        if (outputMemRead(r.start, r.len, last_read_[static_cast<size_t>(id)].data(), nullptr) < 0)
            s_.log.add("destination: outputMemRead of range %d (bytes %d..%d) failed", id, r.start,
                       r.start + r.len - 1);
        ++reports_[static_cast<size_t>(id)];
    }
}

bool Destination::every_writer_reported() const {
    for (bool seen : writer_seen_)
        if (!seen) return false;
    return true;
}

bool Destination::every_range_reported() const {
    // Ranges without a writer are passed over; waiting for them would keep this false forever.
    for (size_t i = 0; i < layout_.size(); ++i)
        if (layout_[i].writer >= 0 && reports_[i] == 0) return false;
    return true;
}

bool Destination::final_values_reported() const {
    for (size_t i = 0; i < layout_.size(); ++i) {
        const RangeSpec &r = layout_[i];
        // Modes 0 and 3 may have been reported once, long before the final writes, so their last
        // read says nothing about final values.
        if (r.writer < 0 || !reporting_mode(r.mode)) continue;
        if (reports_[i] == 0 || std::memcmp(last_read_[i].data(), s_.expect + r.start, last_read_[i].size()) != 0)
            return false;
    }
    return true;
}

void Destination::log_unreported_final_values() const {
    for (size_t i = 0; i < layout_.size(); ++i) {
        const RangeSpec &r = layout_[i];
        if (r.writer < 0 || !reporting_mode(r.mode)) continue;
        const int id = static_cast<int>(i);
        if (reports_[i] == 0) {
            s_.log.add("protocol 1 range %d (bytes %d..%d, mode %d, writer %d): never reported", id, r.start,
                       r.start + r.len - 1, r.mode, r.writer);
            continue;
        }
        for (int j = 0; j < r.len; ++j) {
            const uint8_t got = last_read_[i][static_cast<size_t>(j)];
            const uint8_t want = s_.expect[r.start + j];
            if (got == want) continue;
            s_.log.add("protocol 1 range %d (bytes %d..%d, mode %d, writer %d): not reported after its last write: "
                       "its last report read byte %d as 0x%02x, the last value written is 0x%02x",
                       id, r.start, r.start + r.len - 1, r.mode, r.writer, r.start + j, got, want);
            // One differing byte per range is enough to identify it in the log.
            break;
        }
    }
}

void Destination::finish() {
    // Draining comes first so that the counts, state words and descriptors below are checked after
    // connections have settled.
    if (!serve_until_drained(10000))
        s_.log.add("destination: connections still open or waiting 10 s after the writers finished");
    for (size_t i = 0; i < layout_.size(); ++i) {
        const RangeSpec &r = layout_[i];
        const int id = static_cast<int>(i);
        const MemRange *m = protoGetMemRange(id);
        // A missing descriptor counts as state 0, which then fails the hit check for a range that
        // a writer reaches.
        const uint32_t state = m != nullptr ? m->state : 0;
        if (r.writer < 0) {
            if (reports_[i] != 0 || state != 0)
                s_.log.add("protocol 1 range %d (bytes %d..%d), which no entry reaches: reported %u times, state 0x%x",
                           id, r.start, r.start + r.len - 1, reports_[i], state);
            continue;
        }
        if (!reporting_mode(r.mode)) {
            // once_exactly is for runs where a second report is an error; otherwise repeats are
            // accepted but silence is not.
            const bool ok = plan_.once_exactly ? reports_[i] == 1 : reports_[i] >= 1;
            if (!ok)
                s_.log.add("protocol 1 range %d (bytes %d..%d, mode %d, writer %d): reported %u times, want %s", id,
                           r.start, r.start + r.len - 1, r.mode, r.writer, reports_[i],
                           plan_.once_exactly ? "exactly once" : "at least once");
        }
        if ((state & BUSXCHG_STATE_HIT) == 0)
            s_.log.add("protocol 1 range %d (bytes %d..%d, writer %d): never marked as hit", id, r.start,
                       r.start + r.len - 1, r.writer);
        const uint32_t pending = BUSXCHG_STATE_WRITTEN | BUSXCHG_STATE_CHANGED | BUSXCHG_STATE_QUEUED;
        if ((state & pending) != 0)
            s_.log.add("protocol 1 range %d (bytes %d..%d, mode %d, writer %d): state 0x%x, still marked or queued "
                       "after every writer finished",
                       id, r.start, r.start + r.len - 1, r.mode, r.writer, state);
    }
    const int fds = bxtest::open_fd_count();
    s_.dst_fds_end = fds;
    if (fds != fds_start_)
        s_.log.add("destination: %d open descriptors at the start, %d at the end", fds_start_, fds);
}

int destination_main(Scenario &s, const DestinationPlan &plan, bxtest::Pipe &ready, bxtest::Pipe &progress,
                     const std::string &output) {
    redirect_stdout(output);
    Destination d(s, plan);
    if (!d.start()) {
        ready.signal('f');
        return 1;
    }
    ready.signal('r');
    bool sent_events = false;
    bool sent_writers = false;
    int64_t done_at = 0;
    for (;;) {
        // The short pass bounds how long an abort or a done flag can go unnoticed when no events
        // arrive.
        d.serve(20);
        if (s.abort) return 1;
        if (!sent_events && plan.signal_after_events > 0 && d.events() >= plan.signal_after_events &&
            (!plan.and_every_range || d.every_range_reported())) {
            progress.signal('e');
            sent_events = true;
        }
        if (!sent_writers && plan.signal_every_writer && d.every_writer_reported()) {
            progress.signal('w');
            sent_writers = true;
        }
        bool all_done = true;
        for (const WriterState &w : s.writer) all_done = all_done && w.done;
        if (!all_done) continue;
        // Zero means the writers are still busy. From the first pass that finds all of them done,
        // late reports get 20 s before the ranges still lacking their final values are logged.
        if (done_at == 0) done_at = mono_ms();
        if (d.final_values_reported()) break;
        if (mono_ms() - done_at > 20000) {
            d.log_unreported_final_values();
            break;
        }
    }
    // Runs after a timeout too, so the state checks are logged as well. Mismatches go to the log
    // and do not change the exit status.
    d.finish();
    return 0;
}

// ---- in the test process ------------------------------------------------------

bool start_writers(Scenario &s, ChildGroup &group, bxtest::Child (&writers)[kWriters], const WriterPlan &plan,
                   bxtest::Pipe &ready, bxtest::Pipe &go, int policy) {
    for (int w = 0; w < kWriters; ++w) {
        // The index is captured by value because the loop variable moves on. Adding each child to
        // the group at once keeps it owned if a later step returns false.
        writers[w] = bxtest::spawn([&, w] { return writer_main(s, w, plan, ready, go); });
        group.add(writers[w]);
    }
    for (int w = 0; w < kWriters; ++w)
        if (ready.wait() != 'r') return false;
    // The priority stays 0, which Linux requires for its non-real-time policies; a real-time
    // policy would be refused here and the function would return false.
    sched_param param{};
    for (bxtest::Child &c : writers)
        if (policy != SCHED_OTHER && sched_setscheduler(c.pid, policy, &param) != 0) return false;
    // All writers wait on the same pipe, so it gets one byte for each.
    for (int w = 0; w < kWriters; ++w) go.signal('g');
    return true;
}

void expect_writers_ended(Scenario &s, bxtest::Child (&writers)[kWriters], int timeout_ms) {
    for (int w = 0; w < kWriters; ++w) {
        if (writers[w].pid <= 0) continue;
        // The timeout applies to each writer in turn, so the whole wait can take up to five times
        // as long.
        const int st = bxtest::wait_child(writers[w], timeout_ms);
        EXPECT_EQ(st, 0) << "writer " << w << " (protocol " << kWriterProtocol[w] << "): " << status_text(st);
        if (st != 0) s.abort = 1;
    }
}

bool all_writers_held_for(const Scenario &s, uint32_t ms, int timeout_ms) {
    const int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        bool all = true;
        for (const WriterState &w : s.writer) {
            // Read once into a local, since the writer may reset it to 0 between the test and the
            // subtraction. With since 501 and the clock at 1700, the writer has been inside for
            // 1200 ms.
            const uint32_t since = w.in_write_since;
            all = all && since != 0 && s.now_ms() - (since - 1) >= ms;
        }
        if (all) return true;
        // Checked after the scan, so the condition is tested at least once even with a timeout of
        // 0.
        if (mono_ms() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- after the run -------------------------------------------------------------

void expect_output_memories(const Scenario &s, const std::vector<int> &fallen_back) {
    const ProtoMem *dst = bxtest::mem_of(kDst);
    ASSERT_NE(dst, nullptr);
    int wrong = 0;
    for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
        const int w = writer_of_dst(n);
        const bool fell = w >= 0 && std::find(fallen_back.begin(), fallen_back.end(), w) != fallen_back.end();
        // Fallback takes precedence over anything the writer stored, for its whole region. Bytes
        // that nobody wrote must still be 0.
        const uint8_t want = fell ? fallback_of(n) : s.written[n] ? s.expect[n] : 0;
        const uint8_t got = dst->output_mem[n];
        if (got == want) continue;
        // Counting goes on past the twentieth report, so the total below is exact while the output
        // stays readable.
        if (++wrong > 20) continue;
        if (w >= 0)
            ADD_FAILURE() << "protocol 1 byte " << n << " (range " << small_range_of(n) << ", writer " << w
                          << (fell ? ", fallen back" : "") << "): want 0x" << std::hex << int{want} << " got 0x"
                          << int{got};
        else
            ADD_FAILURE() << "protocol 1 byte " << n << " (no writer's byte): want 0x" << std::hex << int{want}
                          << " got 0x" << int{got};
    }
    if (wrong > 20) ADD_FAILURE() << "protocol 1: " << wrong << " wrong bytes in all";
    // The writers' protocols are no entry's valid target, so their output memories must be
    // untouched; the first stray byte of each is reported.
    for (int p : kWriterProtocol) {
        const ProtoMem *m = bxtest::mem_of(p);
        ASSERT_NE(m, nullptr);
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
            if (m->output_mem[n] == 0) continue;
            ADD_FAILURE() << "protocol " << p << " byte " << n << " (no entry writes there): want 0x0 got 0x"
                          << std::hex << int{m->output_mem[n]};
            break;
        }
    }
}

}  // namespace bxload
