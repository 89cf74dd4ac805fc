/*
 * Turns the shared memory segments of the exchange into JSON texts, one look per call of poll. A
 * look first finds the segments by key and maps those that are new, then compares the output bytes
 * with the last look, samples the event rates when a second has passed, and at last writes the
 * documents if anything calls for it. The steps share the mappings in table_ and memories_, and
 * each sets a rebuild flag rather than writing documents itself. The documents are kept as
 * finished JSON, and the page's message is put together from them as text.
 */
#include "view.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "attach.h"
#include "dump.h"
#include "health.h"
#include "json.h"
#include "memory_view.h"
#include "wire/persistent.h"
#include "shm/health_layout.h"
#include "shm/table.h"
#include "text.h"

namespace xchgweb {

using tools::fmt;
using xchgdump::JsonWriter;
using xchgdump::load;

namespace {

constexpr int64_t kFullEveryMs = 1000;  // ages, liveness and rates move on by themselves
constexpr size_t kChangesKept = 200;    // the change log the page gets
constexpr size_t kRatesKept = 300;      // five minutes of events per second
constexpr int kSpansPerLook = 32;       // changed spans logged per memory and look

// What a function that prints to two streams printed, and its status.
struct Captured {
    std::string out, err;
    int status = 0;
};

// Runs fn with two in-memory streams in place of files, so that code made to print can be used as
// a function. Trailing newlines are cut from out alone, which leaves a JSON text that can be set
// inside another; err keeps its line ends for lines() to split.
template <class Fn>
Captured capture(Fn fn) {
    Captured c;
    char *out = nullptr, *err = nullptr;
    size_t out_len = 0, err_len = 0;
    std::FILE *o = open_memstream(&out, &out_len);
    std::FILE *e = open_memstream(&err, &err_len);
    // One stream may have opened and the other not: it is closed before its buffer is freed, and
    // freeing a pointer that is still null does nothing.
    if (o == nullptr || e == nullptr) {
        if (o != nullptr) std::fclose(o);
        if (e != nullptr) std::fclose(e);
        std::free(out);
        std::free(err);
        c.status = 2;
        c.err = "out of memory\n";
        return c;
    }
    c.status = fn(o, e);
    // open_memstream brings the buffer and its length up to date only on a flush or close, so both
    // are read after this. The buffers then belong to the caller, hence the free below.
    std::fclose(o);
    std::fclose(e);
    c.out.assign(out, out_len);
    c.err.assign(err, err_len);
    std::free(out);
    std::free(err);
    while (!c.out.empty() && c.out.back() == '\n') c.out.pop_back();
    return c;
}

// Two lowercase digits per byte, the high half first: the bytes 0x0a 0xff give "0aff".
std::string hex_of(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xf];
    }
    return hex;
}

// Local time of day; the milliseconds are cut off, not rounded.
std::string time_text(int64_t wall_ms) {
    time_t secs = static_cast<time_t>(wall_ms / 1000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

// The lines a view printed, each without the program's name, as JSON strings.
void lines(JsonWriter &j, const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind("xchgdump: ", 0) == 0) line.erase(0, 10);
        if (!line.empty()) j.value(line);
        at = end + 1;
    }
}

// Where the bytes of a point lie: an out point in its protocol's output
// memory; an in point where the first entry of its protocol that covers it
// whole puts it.  protocol -1 when no entry does.
struct Place {
    int protocol = -1;
    int offset = 0;
};

Place place_of(const points::Point &p, const ProtoExchgTable *table, int count) {
    Place at;
    if (p.direction == points::Direction::out) {
        if (p.protocol < count && p.offset >= 0 && p.last() < BUSXCHG_OUT_MEM_SIZE)
            at = {p.protocol, static_cast<int>(p.offset)};
        return at;
    }
    if (table == nullptr) return at;
    // The count comes from shared memory, so it is held to the size of the array before it bounds
    // the loop.
    const int entries = std::clamp<int32_t>(load(table->max_entry), 0, BUSXCHG_MAX_ENTRIES);
    for (int e = 0; e < entries; ++e) {
        // Works on one copy of the entry, so the checks and the result use the same values even if
        // the table changes meanwhile.
        const ProtoExchgEntry x = load(table->entries[e]);
        if (x.src_protocol != p.protocol || x.dst_protocol < 0 || x.dst_protocol >= count || x.length <= 0) continue;
        // Summed in 64 bits, so that a large offset plus a length cannot overflow before it is
        // compared.
        const int64_t src_last = static_cast<int64_t>(x.src_offset) + x.length - 1;
        if (p.offset < x.src_offset || p.last() > src_last) continue;
        // The point keeps its distance from the start of the entry. With src_offset 10, length 8
        // and dst_offset 100, the entry covers source bytes 10 to 17; a point of 2 bytes at 12
        // fits and lands at 102.
        const int64_t dst = static_cast<int64_t>(x.dst_offset) + (p.offset - x.src_offset);
        if (dst < 0 || dst + p.size > BUSXCHG_OUT_MEM_SIZE) continue;
        return {x.dst_protocol, static_cast<int>(dst)};
    }
    return at;
}

}  // namespace

// The documents are valid JSON from the start, so they can be served before the first poll.
View::View(const points::File &points, int interval_ms) : points_(points), interval_ms_(interval_ms) {
    docs_.state = docs_.health = "null";
    docs_.points = "{\"points\":[]}";
    docs_.message = "{}";
}

// A mapping outlives the removal of its segment, so the keys are looked up
// on every look: a table or memory under a new id is the exchange made
// anew, mapped and shown from its present content on, as the watch of
// xchgdump does.
void View::follow(int64_t wall_ms, bool &rebuild) {
    // With no creation flag, shmget only looks the key up; it does not make a segment that is
    // absent.
    const int tid = shmget(static_cast<key_t>(BUSXCHG_TABLE_KEY), BUSXCHG_TABLE_SIZE, 0);
    if (tid < 0) {
        const int error = errno;
        std::string why = error == ENOENT ? std::string("no exchange table (key 0x999): has xchgload run?")
                                          : "cannot read the exchange table (key 0x999): " +
                                                tools::attach_error_text(error, BUSXCHG_TABLE_KEY);
        // The notice is given only when a table was being shown. A view started with no exchange
        // has just the problem text.
        if (table_ != nullptr) {
            notice_ = "The exchange was removed at " + time_text(wall_ms) + "; waiting for a new one.";
            notice_ms_ = wall_ms;
        }
        // While the view waits and the reason stays the same, this asks for no new documents on
        // each look.
        if (why != problem_ || table_ != nullptr) rebuild = true;
        problem_ = why;
        table_ = nullptr;
        table_id_ = -1;
        count_ = 0;
        for (Memory &m : memories_) m = Memory{};
        return;
    }
    if (tid != table_id_) {
        const tools::Segment seg = tools::attach_read_only(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE);
        if (seg.addr == nullptr) {
            problem_ = "cannot read the exchange table (key 0x999): " +
                       tools::attach_error_text(seg.error, BUSXCHG_TABLE_KEY);
            table_ = nullptr;
            rebuild = true;
            return;
        }
        // A table found on the very first look is simply the exchange. It counts as made anew only
        // if another table, a problem or a notice came before it.
        if (table_id_ >= 0 || !problem_.empty() || notice_ms_ != 0) {
            ++generation_;
            notice_ = "The exchange was made anew at " + time_text(wall_ms) + "; showing the new one.";
            notice_ms_ = wall_ms;
        }
        table_id_ = tid;
        table_ = static_cast<const ProtoExchgTable *>(seg.addr);
        for (Memory &m : memories_) m = Memory{};
        problem_.clear();
        rebuild = true;
    }
    count_ = busxchg::protocol_count(load(table_->fieldbus_num));
    for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
        Memory &m = memories_[i];
        const int key = BUSXCHG_MEM_KEY_BASE + i;
        // Protocols from count_ on get -1, so when the table's count shrinks their mappings are
        // dropped by the same path as a removed memory.
        const int id = i < count_ ? shmget(static_cast<key_t>(key), BUSXCHG_MEM_SIZE, 0) : -1;
        if (id == m.shmid) continue;
        // Only a direct change from one id to another gives a notice; a memory that was absent on
        // the last look is mapped without one.
        const bool anew = m.shmid >= 0 && id >= 0;
        m = Memory{};
        rebuild = true;
        if (id < 0) continue;
        const tools::Segment seg = tools::attach_read_only(key, BUSXCHG_MEM_SIZE);
        if (seg.addr == nullptr) continue;
        // The id is stored only once the memory is mapped. After a failed attach shmid stays -1,
        // so the next look tries again.
        m.shmid = id;
        m.mem = static_cast<const ProtoMem *>(seg.addr);
        if (anew) {
            ++generation_;
            notice_ = fmt("The protocol memory of protocol %d was made anew at %s; showing the new one.", i,
                          time_text(wall_ms).c_str());
            notice_ms_ = wall_ms;
        }
    }
}

// Compares each mapped output memory with the copy from the last look, and logs every run of
// changed bytes as one span. The memory is copied first, so the comparison and the logged hex are
// taken from the same bytes.
void View::look_at_bytes(int64_t wall_ms, bool &rebuild) {
    std::vector<uint8_t> now(BUSXCHG_OUT_MEM_SIZE);
    for (int i = 0; i < count_; ++i) {
        Memory &m = memories_[i];
        if (m.mem == nullptr) continue;
        std::memcpy(now.data(), m.mem->output_mem, now.size());
        if (m.bytes.empty()) {  // first look: the present content, no change
            m.bytes = now;
            continue;
        }
        if (std::memcmp(now.data(), m.bytes.data(), now.size()) == 0) continue;
        rebuild = true;
        int spans = 0;
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE;) {
            if (now[n] == m.bytes[n]) {
                ++n;
                continue;
            }
            // Grows the span while neighbouring bytes differ too. If bytes 4, 5, 6 and 9 changed,
            // the spans are 4 to 6 and 9 to 9, which count as two changes.
            int last = n;
            while (last + 1 < BUSXCHG_OUT_MEM_SIZE && now[last + 1] != m.bytes[last + 1]) ++last;
            ++m.changes;
            // The limit holds for the log alone: with 40 spans in one look, 32 are logged and
            // m.changes still rises by 40, so the rates do not suffer.
            if (spans++ < kSpansPerLook) {
                changes_.push_back({next_change_++, wall_ms, i, n, last,
                                    hex_of(now.data() + n, static_cast<size_t>(last - n + 1))});
                if (changes_.size() > kChangesKept) changes_.pop_front();
            }
            n = last + 1;
        }
        // This look's bytes become the reference for the next one, and now is left at full size
        // for the next protocol.
        m.bytes.swap(now);
        now.assign(BUSXCHG_OUT_MEM_SIZE, 0);
    }
}

// Events per second per protocol: what each owner received, from the
// delivery counters; without them, the changes this view saw.
void View::sample_rates(int64_t wall_ms) {
    uint64_t count[BUSXCHG_MAX_PROTOCOLS] = {};
    bool counters = false;
    const tools::Segment seg = tools::attach_read_only(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE);
    if (seg.addr != nullptr) {
        busxchg::HealthSegment h;
        // Copied whole before it is checked, so the header and the counters used come from the
        // same copy.
        std::memcpy(static_cast<void *>(&h), seg.addr, sizeof h);
        counters = h.magic == busxchg::kHealthMagic && h.version == busxchg::kHealthVersion &&
                   h.size == BUSXCHG_HEALTH_SIZE;
        if (counters)
            for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) count[i] = h.owners[i].events_received;
    }
    if (!counters)
        for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) count[i] = memories_[i].changes;
    // The time that really passed since the last sample, as that can be longer than kFullEveryMs.
    const double secs = static_cast<double>(wall_ms - last_sample_ms_) / 1000.0;
    // A rate needs two counts from the same source. The first sample, a switch between counters
    // and seen changes, and a clock that has not moved forward give no rate and only set the new
    // starting point.
    if (sampled_ && counters == counters_ && secs > 0) {
        for (int i = 0; i < BUSXCHG_MAX_PROTOCOLS; ++i) {
            // A counter that went back (the loader ran again) counts from zero.
            const uint64_t d = count[i] >= last_count_[i] ? count[i] - last_count_[i] : count[i];
            // A count that went from 120 to 150 in 1.5 s gives 20 per second; one that fell from
            // 500 to 30 is taken as 30 new events.
            rates_[i].push_back(static_cast<double>(d) / secs);
            if (rates_[i].size() > kRatesKept) rates_[i].pop_front();
        }
    }
    std::copy(count, count + BUSXCHG_MAX_PROTOCOLS, last_count_);
    counters_ = counters;
    sampled_ = true;
    last_sample_ms_ = wall_ms;
}

// The order matters: follow sets the mappings that look_at_bytes reads, look_at_bytes counts the
// changes that sample_rates may fall back on, and rebuild writes out what all of them left. When
// it returns false the documents are as they were.
bool View::poll(int64_t wall_ms) {
    bool rebuild = false;
    follow(wall_ms, rebuild);
    if (table_ != nullptr) look_at_bytes(wall_ms, rebuild);
    // The second test is for a wall clock that was set back. Without it, a clock moved back by an
    // hour would keep the timed refresh from running for that hour.
    const bool second = wall_ms - last_full_ms_ >= kFullEveryMs || wall_ms < last_full_ms_;
    if (second) sample_rates(wall_ms);
    if (!rebuild && !second) return false;
    this->rebuild(wall_ms);
    return true;
}

void View::rebuild(int64_t wall_ms) {
    last_full_ms_ = wall_ms;
    ++seq_;
    // Ages are reckoned on this clock, not on wall_ms. It is read once, so the dump and the points
    // share the same present moment.
    const int32_t now = sys_clock_ms();
    std::string errors;
    if (table_ != nullptr) {
        xchgdump::DumpOptions opt;
        opt.now = now;
        Captured dump = capture([&](std::FILE *o, std::FILE *e) { return xchgdump::run_dump_json(opt, o, e); });
        // The dump is kept if it printed anything, whatever its status, and its error text goes to
        // the page. The health document below also needs status 0.
        docs_.state = dump.out.empty() ? "null" : dump.out;
        errors += dump.err;
        xchgdump::HealthOptions h;
        h.json = true;
        Captured health = capture([&](std::FILE *o, std::FILE *e) { return xchgdump::run_health(h, o, e); });
        docs_.health = health.status == 0 && !health.out.empty() ? health.out : "null";
        if (health.status != 0) errors += health.err;
    } else {
        docs_.state = docs_.health = "null";
    }
    docs_.points = points_json(now);

    JsonWriter head;
    head.begin_object().key("seq").value(static_cast<int64_t>(seq_)).key("time_ms").value(wall_ms);
    head.key("interval_ms").value(interval_ms_).key("generation").value(static_cast<int64_t>(generation_));
    head.key("problem");
    problem_.empty() ? head.null() : head.value(problem_);
    head.key("notice");
    notice_.empty() ? head.null() : head.value(notice_);
    head.key("notice_ms").value(notice_ms_);
    head.key("errors").begin_array();
    lines(head, errors);
    head.end_array();
    head.key("channels").begin_array();
    for (int i = 0; i < count_; ++i) {
        const ProtoMem *mem = memories_[i].mem;
        if (mem == nullptr) {
            // A null holds the place, so that the index in the array stays the protocol number.
            head.null();
            continue;
        }
        uint32_t word;
        // Copied byte by byte into word, so the read does not depend on how the offset is aligned.
        std::memcpy(&word, mem->reserved + busxchg::wire::kAdvertOffset, sizeof word);
        head.value(word == busxchg::wire::kAdvertised ? "persistent" : "per-message");
    }
    head.end_array().end_object();
    std::string msg = head.text();
    msg.pop_back();  // the closing brace: the views follow
    // These are finished JSON texts and go in as they stand, without quoting. Each must therefore
    // be a valid value, which is why a missing document is "null" and not an empty string.
    msg += ",\"state\":" + docs_.state + ",\"health\":" + docs_.health + ",\"points\":" + docs_.points +
           ",\"memory\":" + memory_json() + ",\"changes\":" + changes_json() + ",\"rates\":" + rates_json() + "}";
    docs_.message = std::move(msg);
}

// Every configured point gets an object, in the order of the points file, including those that
// have no value at present.
std::string View::points_json(int32_t now) const {
    JsonWriter j;
    j.begin_object().key("points").begin_array();
    for (const points::Point &p : points_.points) {
        j.begin_object().key("name").value(p.name).key("protocol").value(p.protocol);
        j.key("direction").value(points::direction_name(p.direction)).key("offset").value(p.offset);
        j.key("type").value(points::type_name(p)).key("unit").value(p.unit).key("desc").value(p.desc);
        const Place at = place_of(p, table_, count_);
        const ProtoMem *mem = at.protocol >= 0 ? memories_[at.protocol].mem : nullptr;
        j.key("at_protocol");
        at.protocol >= 0 ? j.value(at.protocol) : j.null();
        j.key("at_offset");
        at.protocol >= 0 ? j.value(at.offset) : j.null();
        if (mem == nullptr) {
            // The quality tells two cases apart: "unmapped" when no place was found for the point,
            // "no memory" when the place is known but its protocol's memory is not mapped.
            j.key("value").null().key("raw").null().key("age").null();
            j.key("quality").value(at.protocol < 0 ? "unmapped" : "no memory").end_object();
            continue;
        }
        // The value and the raw hex are made from one copy, so they agree even if the memory is
        // written to meanwhile.
        std::vector<uint8_t> raw(static_cast<size_t>(p.size));
        std::memcpy(raw.data(), mem->output_mem + at.offset, raw.size());
        const points::Value value = points::decode(p, raw.data());
        j.key("value").value(points::format_value(p, value)).key("raw").value(hex_of(raw.data(), raw.size()));
        // The last offset is inclusive: a point of 4 bytes at 10 asks for bytes 10 to 13.
        const xchgdump::ByteStats s = xchgdump::byte_stats(mem, at.offset, at.offset + p.size - 1, now);
        j.key("age");
        s.supervised ? j.value(busxchg::ms::since(now, s.oldest)) : j.null();
        // One expired byte is enough to make the whole point expired. Supervision is tested first,
        // since without it there is no age to judge by.
        j.key("quality").value(!s.supervised ? "unsupervised" : s.expired > 0 ? "expired" : "fresh");
        j.end_object();
    }
    j.end_array().end_object();
    return j.text();
}

// Per protocol the bytes worth showing: those of its registered output
// ranges and of the entries that write into it, as merged spans.
std::string View::memory_json() const {
    JsonWriter j;
    j.begin_array();
    for (int i = 0; i < count_; ++i) {
        const Memory &m = memories_[i];
        j.begin_object().key("protocol").value(i).key("spans").begin_array();
        if (m.mem != nullptr && !m.bytes.empty()) {
            std::vector<std::pair<int, int>> spans;
            // Cuts a range to the output memory: -4 to 3 becomes 0 to 3, and a range wholly
            // outside ends up with first above last and is dropped. The spans index m.bytes below,
            // so they must stay within it.
            auto add = [&](int64_t first, int64_t last) {
                first = std::max<int64_t>(first, 0);
                last = std::min<int64_t>(last, BUSXCHG_OUT_MEM_SIZE - 1);
                if (first <= last) spans.emplace_back(static_cast<int>(first), static_cast<int>(last));
            };
            for (const MemRange &r : xchgdump::walk(m.mem, load(m.mem->out_range_head)).ranges) add(r.start, r.end);
            const int entries = std::clamp<int32_t>(load(table_->max_entry), 0, BUSXCHG_MAX_ENTRIES);
            for (int e = 0; e < entries; ++e) {
                const ProtoExchgEntry x = load(table_->entries[e]);
                if (x.dst_protocol == i && x.length > 0)
                    add(x.dst_offset, static_cast<int64_t>(x.dst_offset) + x.length - 1);
            }
            // The merge looks only at the last merged span, so the spans must be in order of their
            // start.
            std::sort(spans.begin(), spans.end());
            std::vector<std::pair<int, int>> merged;
            for (const auto &s : spans) {
                // The + 1 also joins spans that merely touch: 0 to 3, 4 to 7 and 10 to 11 become 0
                // to 7 and 10 to 11. The max below keeps the longer end when one span lies inside
                // another, as 2 to 4 in 0 to 9.
                if (!merged.empty() && s.first <= merged.back().second + 1)
                    merged.back().second = std::max(merged.back().second, s.second);
                else
                    merged.push_back(s);
            }
            // The hex comes from the copy made by look_at_bytes, not from the live memory, so it
            // matches the change log of the same message.
            for (const auto &s : merged)
                j.begin_object().key("offset").value(s.first).key("hex").value(
                    hex_of(m.bytes.data() + s.first, static_cast<size_t>(s.second - s.first + 1))).end_object();
        }
        j.end_array().end_object();
    }
    j.end_array();
    return j.text();
}

// Oldest first, as look_at_bytes appends at the back and drops from the front. The ids rise by one
// per logged change and are not reused, and first and last are both inclusive.
std::string View::changes_json() const {
    JsonWriter j;
    j.begin_array();
    for (const Change &c : changes_) {
        j.begin_object().key("id").value(static_cast<int64_t>(c.id)).key("time_ms").value(c.time_ms);
        j.key("protocol").value(c.protocol).key("first").value(c.first).key("last").value(c.last);
        j.key("bytes").value(c.hex).end_object();
    }
    j.end_array();
    return j.text();
}

// Rates go out as whole tenths, oldest sample first: 12.34 events per second is written as 123.
std::string View::rates_json() const {
    JsonWriter j;
    j.begin_object().key("source").value(counters_ ? "events received" : "changes seen");
    j.key("period_ms").value(static_cast<int64_t>(kFullEveryMs)).key("protocols").begin_array();
    for (int i = 0; i < count_; ++i) {
        j.begin_object().key("protocol").value(i).key("tenths_per_s").begin_array();
        for (double r : rates_[i]) j.value(static_cast<int64_t>(std::lround(r * 10.0)));  // tenths
        j.end_array().end_object();
    }
    j.end_array().end_object();
    return j.text();
}

}  // namespace xchgweb
