/*
 * Shows the delivery counters per writer and destination pair and per owner, once or as a running
 * watch, in text or JSON. Both entry points open the live table and the counter segment, and take
 * figures through read_counters, which copies the segment and widens its counters before anything
 * is compared or printed. run_health prints one such copy. run_health_watch keeps the previous
 * copy and hands it with the new one to report_changes, which prints only what differs, with
 * rates. FollowedCounters looks up the key on each poll, so that the watch moves on to a segment
 * made anew.
 */
#include "health.h"

#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "attach.h"
#include "busxchg.h"
#include "json.h"
#include "liveness.h"
#include "shm/health_layout.h"
#include "text.h"
#include "ticker.h"

namespace xchgdump {

namespace {

using tools::LiveTable;
using tools::Segment;
using tools::attach_error_text;
using tools::attach_read_only;
using tools::fmt;
using tools::open_live_table;
using busxchg::HealthOwner;
using busxchg::HealthPair;
using busxchg::HealthSegment;

// A copy of the counters.  The segment is copied with plain reads: a counter
// that changes meanwhile is seen before or after the change, and a figure
// torn on a 32-bit host is only a figure.  The copy holds the counters'
// values, whatever their width in the segment.
struct Counters {
    // Once read_counters has returned, the counter slots in here are plain 64-bit values and must
    // not be converted again.
    HealthSegment seg;
    bool valid;   // the header is the one xchgload writes
    bool narrow;  // the counters are 32 bits wide and wrap
};

// Rewrites one slot in place, in the copy and not in the shared segment, which is attached
// read-only.
void to_values(bool narrow, uint64_t &slot) { slot = busxchg::counter_value(narrow, slot); }

Counters read_counters(const void *addr) {
    Counters c;
    std::memcpy(static_cast<void *>(&c.seg), addr, sizeof c.seg);
    // The width has to be known first: the header test uses it, and so does each conversion below.
    c.narrow = busxchg::is_narrow(c.seg);
    // The header counts as valid only if magic, version and size all match and the narrow field is
    // either recognised by is_narrow or 0. A failed test does not stop the conversion; the callers
    // show the figures and say that the header is odd.
    c.valid = c.seg.magic == busxchg::kHealthMagic && c.seg.version == busxchg::kHealthVersion &&
              c.seg.size == BUSXCHG_HEALTH_SIZE && (c.narrow || c.seg.narrow == 0);
    for (auto &row : c.seg.pairs)
        for (HealthPair &p : row) {
            for (uint64_t *v : {&p.events_sent, &p.ids_sent, &p.connect_failures, &p.ids_dropped})
                to_values(c.narrow, *v);
            // The failure time has a conversion of its own, since it is a time in milliseconds and
            // not a counter.
            p.last_failure_ms = busxchg::failure_ms(c.narrow, p.last_failure_ms);
        }
    for (HealthOwner &o : c.seg.owners)
        for (uint64_t *v : {&o.events_received, &o.ids_skipped, &o.closed_incomplete, &o.closed_malformed})
            to_values(c.narrow, *v);
    return c;
}

// The symbolic name of an error number ("ECONNREFUSED"), or null JSON:
// the numbers differ between targets, the names do not.
void errno_name_json(JsonWriter &j, int err) {
    // Zero means no error. strerrorname_np returns null for a number it does not know, so that
    // case becomes null JSON as well.
    const char *name = err != 0 ? strerrorname_np(err) : nullptr;
    name != nullptr ? j.value(name) : j.null();
}

// One pair to print; writer and dst are the indexes into the pairs matrix of the copy.
struct Row {
    int writer, dst;
    bool mapped;
};

// The error fields count too, so a pair that has delivered nothing but is marked unreachable is
// still shown. last_failure_ms alone does not make a pair active.
bool pair_active(const HealthPair &p) {
    return p.events_sent != 0 || p.ids_sent != 0 || p.connect_failures != 0 || p.ids_dropped != 0 ||
           p.unreachable != 0 || p.last_errno != 0;
}

// The pairs to show: those the table maps and those with anything counted,
// within the system's protocols and the -p filter.
std::vector<Row> rows_of(const LiveTable &live, const Counters &c, int only) {
    bool mapped[BUSXCHG_MAX_PROTOCOLS][BUSXCHG_MAX_PROTOCOLS] = {};
    int32_t max_entry;
    std::memcpy(&max_entry, &live.table->max_entry, sizeof max_entry);
    // The value is copied once and then clamped, so the loop bound cannot change under the loop,
    // and a damaged max_entry cannot lead past the entries.
    const int entries = std::clamp<int32_t>(max_entry, 0, BUSXCHG_MAX_ENTRIES);
    for (int e = 0; e < entries; ++e) {
        ProtoExchgEntry x;
        std::memcpy(&x, &live.table->entries[e], sizeof x);
        // The protocol numbers come from shared memory and index the local matrix, so both are
        // tested at both ends. An entry that names a protocol outside the system marks nothing.
        if (x.src_protocol >= 0 && x.src_protocol < live.count && x.dst_protocol >= 0 && x.dst_protocol < live.count)
            mapped[x.src_protocol][x.dst_protocol] = true;
    }
    std::vector<Row> rows;
    for (int w = 0; w < live.count; ++w)
        for (int d = 0; d < live.count; ++d) {
            // The filter keeps a pair when either side matches: with only at 2, the pairs 2 -> 5
            // and 5 -> 2 stay and 1 -> 3 goes. A negative value keeps every pair.
            if (only >= 0 && w != only && d != only) continue;
            if (mapped[w][d] || pair_active(c.seg.pairs[w][d])) rows.push_back({w, d, mapped[w][d]});
        }
    return rows;
}

std::string u64(uint64_t v) { return fmt("%" PRIu64, v); }

// JSON numbers are written as signed 64-bit values here, so a larger counter stops at INT64_MAX
// instead of turning negative.
int64_t as_json(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// "2025-06-01T12:00:03.123Z", or the raw number when it is no time.
std::string time_text(int64_t ms) {
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    // The raw form is used for negative times, for seconds that do not fit this host's time_t, for
    // a failed gmtime_r and for years above 9999, which would break the four-digit year.
    if (ms < 0 || ms / 1000 != static_cast<int64_t>(secs) || gmtime_r(&secs, &tm) == nullptr ||
        tm.tm_year > 9999 - 1900)
        return fmt("%" PRId64 " ms", ms);
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The milliseconds are the remainder of the division above: 1500 gives second 1 and 500, so
    // the text is 1970-01-01T00:00:01.500Z.
    return fmt("%s.%03dZ", buf, static_cast<int>(ms % 1000));
}

std::string last_failure_text(const HealthPair &p) {
    // "-" needs both fields to be 0; if either one is set, the time and the error text are printed
    // together.
    if (p.last_errno == 0 && p.last_failure_ms == 0) return "-";
    return time_text(p.last_failure_ms) + " " + std::strerror(p.last_errno);
}

constexpr const char *kPairRow = "  %-11s %8s %10s %9s %9s  %-11s  %s\n";
constexpr const char *kOwnerRow = "  %-8s  %-9s  %10s %11s %10s %9s\n";

// A negative only means no filter. The watch uses the same test, so both modes show the same
// owners.
bool owner_shown(int i, int only) { return only < 0 || i == only; }

void print_text(const LiveTable &live, const Counters &c, int only, std::FILE *out) {
    std::fprintf(out, "delivery health (key 0x%x)\n", BUSXCHG_HEALTH_KEY);
    // A doubtful header brings a warning, not a stop: the figures are still printed below it.
    if (!c.valid)
        std::fprintf(out, "  the counter segment's header is not the one xchgload writes: the figures may be wrong\n");
    std::vector<Row> rows = rows_of(live, c, only);
    if (rows.empty()) {
        std::fprintf(out, "  no pair is mapped or has counted anything\n");
    } else {
        std::fprintf(out, kPairRow, "writer->dst", "events", "ids", "failures", "dropped", "unreachable",
                     "last failure");
        for (const Row &r : rows) {
            const HealthPair &p = c.seg.pairs[r.writer][r.dst];
            std::fprintf(out, kPairRow, fmt("%d -> %d", r.writer, r.dst).c_str(), u64(p.events_sent).c_str(),
                         u64(p.ids_sent).c_str(), u64(p.connect_failures).c_str(), u64(p.ids_dropped).c_str(),
                         p.unreachable != 0 ? "yes" : "no", last_failure_text(p).c_str());
        }
    }
    const Liveness l = read_liveness();
    std::fprintf(out, "owners\n");
    std::fprintf(out, kOwnerRow, "protocol", "listening", "events", "ids_skipped", "incomplete", "malformed");
    for (int i = 0; i < live.count; ++i) {
        if (!owner_shown(i, only)) continue;
        const HealthOwner &o = c.seg.owners[i];
        // "?" stands for a liveness that could not be found out, which is not the same as "no".
        std::fprintf(out, kOwnerRow, fmt("%d", i).c_str(), !l.known ? "?" : l.listening[i] ? "yes" : "no",
                     u64(o.events_received).c_str(), u64(o.ids_skipped).c_str(), u64(o.closed_incomplete).c_str(),
                     u64(o.closed_malformed).c_str());
    }
}

// Writes a complete object into the array the caller has open. The counters and last_errno are
// numbers even when 0, while the name, the text and the time of a failure that never happened are
// null.
void pair_json(JsonWriter &j, const Row &r, const HealthPair &p) {
    j.begin_object().key("writer").value(r.writer).key("destination").value(r.dst).key("mapped").value(r.mapped);
    j.key("events_sent").value(as_json(p.events_sent)).key("ids_sent").value(as_json(p.ids_sent));
    j.key("connect_failures").value(as_json(p.connect_failures)).key("ids_dropped").value(as_json(p.ids_dropped));
    j.key("unreachable").value(p.unreachable != 0).key("last_errno").value(p.last_errno);
    j.key("last_errno_name");
    errno_name_json(j, p.last_errno);
    j.key("last_error");
    p.last_errno != 0 ? j.value(std::strerror(p.last_errno)) : j.null();
    j.key("last_failure_ms");
    p.last_failure_ms != 0 ? j.value(p.last_failure_ms) : j.null();
    j.end_object();
}

void owner_json(JsonWriter &j, int i, const HealthOwner &o, const Liveness &l) {
    j.begin_object().key("protocol").value(i).key("listening");
    // As in the text form, an unknown state is kept apart from false, here as null.
    l.known ? j.value(l.listening[i]) : j.null();
    j.key("events_received").value(as_json(o.events_received)).key("ids_skipped").value(as_json(o.ids_skipped));
    j.key("closed_incomplete").value(as_json(o.closed_incomplete));
    j.key("closed_malformed").value(as_json(o.closed_malformed)).end_object();
}

void print_json(const LiveTable &live, const Counters &c, int only, std::FILE *out) {
    JsonWriter j;
    // "valid" takes the place of the text form's warning, so a reader should look at it before
    // using the figures.
    j.begin_object().key("key").value(BUSXCHG_HEALTH_KEY).key("valid").value(c.valid);
    j.key("counter_bits").value(c.narrow ? 32 : 64);
    j.key("pairs").begin_array();
    for (const Row &r : rows_of(live, c, only)) pair_json(j, r, c.seg.pairs[r.writer][r.dst]);
    j.end_array().key("owners").begin_array();
    const Liveness l = read_liveness();
    for (int i = 0; i < live.count; ++i)
        if (owner_shown(i, only)) owner_json(j, i, c.seg.owners[i], l);
    j.end_array().end_object();
    std::fprintf(out, "%s\n", j.text().c_str());
}

// The counter segment, or null after the message.
const void *open_counters(std::FILE *err) {
    Segment seg = attach_read_only(BUSXCHG_HEALTH_KEY, BUSXCHG_HEALTH_SIZE);
    if (seg.addr == nullptr) {
        if (seg.error == ENOENT)
            std::fprintf(err, "xchgdump: no delivery counters (key 0x%x): xchgload has not set them up\n",
                         BUSXCHG_HEALTH_KEY);
        else
            std::fprintf(err, "xchgdump: cannot read the delivery counters (key 0x%x): %s\n", BUSXCHG_HEALTH_KEY,
                         attach_error_text(seg.error).c_str());
    }
    // The address is used after the local Segment has gone out of scope, so the mapping has to
    // outlast that object. In the watch, FollowedCounters detaches it when it changes to new
    // counters.
    return seg.addr;
}


std::string rate_text(uint64_t d, double secs) { return fmt("%.1f/s", secs > 0 ? static_cast<double>(d) / secs : 0.0); }
// An interval of zero or less gives 0.0 instead of a division by zero. 30 events in 2 seconds give
// 15.0.
double rate(uint64_t d, double secs) { return secs > 0 ? static_cast<double>(d) / secs : 0.0; }

std::string time_head(int64_t wall_us) {
    // The zero padding keeps the fraction right: 5000042 microseconds become (5.000042), not
    // (5.42).
    return fmt("(%" PRId64 ".%06" PRId64 ")", wall_us / 1000000, wall_us % 1000000);
}

// Compares two copies and prints one line for each pair or owner that differs, so a quiet interval
// prints nothing. The table's mapping is not consulted: an unmapped pair is reported too once it
// changes.
void report_changes(const LiveTable &live, const Counters &was, const Counters &now, double secs, int64_t wall_us,
                    const HealthOptions &opt, std::FILE *out) {
    for (int w = 0; w < live.count; ++w)
        for (int d = 0; d < live.count; ++d) {
            if (opt.protocol >= 0 && w != opt.protocol && d != opt.protocol) continue;
            const HealthPair &a = was.seg.pairs[w][d], &b = now.seg.pairs[w][d];
            // The whole record is compared, not just the counters. A pair whose unreachable flag
            // alone has changed therefore gets a line, with all its rates at 0.0.
            if (std::memcmp(&a, &b, sizeof a) == 0) continue;
            // The subtraction is told that the counters are 32 bits wide only if both copies came
            // from a narrow segment.
            const bool w32 = now.narrow && was.narrow;
            const uint64_t ev = busxchg::counter_delta(w32, b.events_sent, a.events_sent),
                           ids = busxchg::counter_delta(w32, b.ids_sent, a.ids_sent),
                           fail = busxchg::counter_delta(w32, b.connect_failures, a.connect_failures),
                           drop = busxchg::counter_delta(w32, b.ids_dropped, a.ids_dropped);
            if (opt.json) {
                // Each change is a document of its own on one line, so a reader can take the
                // stream line by line.
                JsonWriter j;
                j.begin_object().key("time_us").value(wall_us).key("writer").value(w).key("destination").value(d);
                j.key("events_sent").value(as_json(b.events_sent)).key("ids_sent").value(as_json(b.ids_sent));
                j.key("connect_failures").value(as_json(b.connect_failures));
                j.key("ids_dropped").value(as_json(b.ids_dropped)).key("unreachable").value(b.unreachable != 0);
                j.key("last_errno").value(b.last_errno).key("last_errno_name");
                errno_name_json(j, b.last_errno);
                j.key("rates").begin_object();
                // The rates are formatted first and so go out as strings with one decimal, such as
                // "15.0", unlike the totals, which are numbers.
                j.key("events_sent").value(fmt("%.1f", rate(ev, secs))).key("ids_sent").value(fmt("%.1f", rate(ids, secs)));
                j.key("connect_failures").value(fmt("%.1f", rate(fail, secs)));
                j.key("ids_dropped").value(fmt("%.1f", rate(drop, secs))).end_object().end_object();
                std::fprintf(out, "%s\n", j.text().c_str());
            } else {
                std::fprintf(out, "%s %d -> %d events %s ids %s failures %s dropped %s | %s %s %s %s | %s%s\n",
                             time_head(wall_us).c_str(), w, d, u64(b.events_sent).c_str(), u64(b.ids_sent).c_str(),
                             u64(b.connect_failures).c_str(), u64(b.ids_dropped).c_str(),
                             (rate_text(ev, secs) + " events").c_str(), (rate_text(ids, secs) + " ids").c_str(),
                             (rate_text(fail, secs) + " failures").c_str(), (rate_text(drop, secs) + " dropped").c_str(),
                             b.unreachable != 0 ? "unreachable" : "reachable",
                             fail != 0 ? (", last failure " + last_failure_text(b)).c_str() : "");
            }
        }
    for (int i = 0; i < live.count; ++i) {
        if (!owner_shown(i, opt.protocol)) continue;
        const HealthOwner &a = was.seg.owners[i], &b = now.seg.owners[i];
        if (std::memcmp(&a, &b, sizeof a) == 0) continue;
        // Only the received events get a rate; the other owner counters are given as totals.
        const uint64_t ev = busxchg::counter_delta(now.narrow && was.narrow, b.events_received, a.events_received);
        if (opt.json) {
            JsonWriter j;
            j.begin_object().key("time_us").value(wall_us).key("owner").value(i);
            j.key("events_received").value(as_json(b.events_received)).key("ids_skipped").value(as_json(b.ids_skipped));
            j.key("closed_incomplete").value(as_json(b.closed_incomplete));
            j.key("closed_malformed").value(as_json(b.closed_malformed));
            j.key("rates").begin_object().key("events_received").value(fmt("%.1f", rate(ev, secs)));
            j.end_object().end_object();
            std::fprintf(out, "%s\n", j.text().c_str());
        } else {
            std::fprintf(out, "%s owner %d events %s ids_skipped %s incomplete %s malformed %s | %s events\n",
                         time_head(wall_us).c_str(), i, u64(b.events_received).c_str(), u64(b.ids_skipped).c_str(),
                         u64(b.closed_incomplete).c_str(), u64(b.closed_malformed).c_str(),
                         rate_text(ev, secs).c_str());
        }
    }
    // Flushing once per poll lets a reader at the other end of a pipe see the changes at once and
    // not when the buffer is full.
    std::fflush(out);
}

}  // namespace

int run_health(const HealthOptions &opt, std::FILE *out, std::FILE *err) {
    const LiveTable live = open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;
    const void *addr = open_counters(err);
    if (addr == nullptr) return 2;
    // Everything printed comes from this one copy, so no figure is read twice. An odd header does
    // not change the exit status.
    const Counters c = read_counters(addr);
    if (opt.json)
        print_json(live, c, opt.protocol, out);
    else
        print_text(live, c, opt.protocol, out);
    return 0;
}

namespace {

// The counters the watch reads, followed by key: a mapping outlives the
// removal of its segment, so counters removed (and perhaps made anew by the
// loader) would go on showing figures nobody counts into any more.  The key
// is looked up on every poll: a removal is said once, and new counters are
// said, mapped and watched from their present figures on.
class FollowedCounters {
public:
    FollowedCounters(const void *addr, std::FILE *err)
        : addr_(addr), shmid_(shmget(BUSXCHG_HEALTH_KEY, 0, 0)), err_(err) {}

    // The counters to read this poll; null while there are none, or on the
    // poll that found new ones (nothing to compare them with yet).
    const void *follow() {
        // With size 0 and no creation flag, shmget only looks the key up and never makes a
        // segment. A segment made anew under the same key has another id, which is how the change
        // is noticed.
        const int id = shmget(BUSXCHG_HEALTH_KEY, 0, 0);
        if (id == shmid_ && !gone_) return addr_;
        if (id == shmid_) return nullptr;
        if (id < 0) {
            // gone_ makes the message appear once, not on every poll. addr_ stays attached
            // meanwhile, so addr() can still be read.
            if (!gone_)
                std::fprintf(err_, "xchgdump: the delivery counters (key 0x%x) were removed; waiting for new ones\n",
                             BUSXCHG_HEALTH_KEY);
            gone_ = true;
            return nullptr;
        }
        // Attaching by the id just found, not by the key again, makes addr_ and shmid_ belong to
        // the same segment.
        void *p = shmat(id, nullptr, SHM_RDONLY);
        // shmat reports failure as the pointer value -1, not as null.
        if (p == reinterpret_cast<void *>(-1)) {
            if (!gone_)
                std::fprintf(err_, "xchgdump: the delivery counters (key 0x%x) were made anew and cannot be read: %s\n",
                             BUSXCHG_HEALTH_KEY, attach_error_text(errno).c_str());
            // shmid_ and addr_ keep their old values here, so the next poll finds a differing id
            // again and makes another attempt.
            gone_ = true;
            return nullptr;
        }
        // The old mapping is dropped only after the new one is in place, so addr() has a mapped
        // address at every moment.
        shmdt(addr_);  // lets the system free the removed one
        addr_ = p;
        shmid_ = id;
        gone_ = false;
        std::fprintf(err_, "xchgdump: the delivery counters (key 0x%x) were made anew; "
                           "watching the new ones from their present figures\n", BUSXCHG_HEALTH_KEY);
        return nullptr;
    }
    const void *addr() const { return addr_; }

private:
    // addr_ is the mapping in use and shmid_ the id it is compared by; the two change together.
    // gone_ is true from a failed lookup or attach until new counters are mapped.
    const void *addr_;
    int shmid_;
    bool gone_ = false;
    std::FILE *err_;
};

}  // namespace

int run_health_watch(const HealthOptions &opt, std::FILE *out, std::FILE *err) {
    const LiveTable live = open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;
    const void *addr = open_counters(err);
    if (addr == nullptr) return 2;
    FollowedCounters counters(addr, err);

    // The stop signals are caught before anything is said.
    tools::Ticker ticker(opt.interval_ms);
    std::fprintf(err, "xchgdump: watching the delivery counters every %d ms\n", opt.interval_ms);
    std::fflush(err);
    // The first copy is only a baseline: what was counted before the watch began is not reported
    // as a change.
    Counters was = read_counters(addr);
    int64_t was_ns = tools::monotonic_ns();
    while (ticker.next()) {
        const void *at = counters.follow();
        // follow may have written a message, which should appear now and not with a later one.
        std::fflush(err);
        // Rates use the monotonic clock, so setting the system time does not distort them; the
        // wall clock only stamps the lines. The elapsed time is measured, not taken from
        // interval_ms, so a late poll still gives the right rate.
        const int64_t now_ns = tools::monotonic_ns();
        if (at == nullptr) {
            // New counters start the comparison from their present figures.
            was = read_counters(counters.addr());
            was_ns = now_ns;
            continue;
        }
        const Counters now = read_counters(at);
        report_changes(live, was, now, static_cast<double>(now_ns - was_ns) / 1e9, tools::wall_us(),
                       opt, out);
        // The copy and its time move on together, also when nothing was printed, so each rate
        // covers just the last interval.
        was = now;
        was_ns = now_ns;
    }
    return 0;
}

}  // namespace xchgdump
