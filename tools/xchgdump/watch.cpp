#include "watch.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attach.h"
#include "memory_view.h"
#include "json.h"
#include "liveness.h"
#include "points.h"
#include "points_view.h"
#include "text.h"
#include "ticker.h"
#include "watch_log.h"

namespace xchgdump {

using tools::ChangeKind;
using tools::ChangeLine;
using tools::LiveTable;
using tools::Segment;
using tools::attach_error_text;
using tools::attach_read_only;
using tools::fmt;
using tools::format_change_head;
using tools::kind_name;
using tools::open_live_table;

namespace {

// The time of each line in the chosen form; the log always takes the raw
// form, which its replay reads.
class Stamper {
public:
    Stamper(TimeMode mode, int64_t start_us) : mode_(mode), start_us_(start_us), prev_us_(start_us) {}

    std::string text(int64_t time_us) {
        std::string t;
        switch (mode_) {
        case TimeMode::raw:
            t = fmt("(%lld.%06lld)", static_cast<long long>(time_us / 1000000),
                    static_cast<long long>(time_us % 1000000));
            break;
        case TimeMode::absolute: t = iso(time_us); break;
        case TimeMode::relative: t = since(time_us - start_us_); break;
        case TimeMode::delta: t = since(time_us - prev_us_); break;
        }
        prev_us_ = time_us;
        return t;
    }

private:
    // "2026-12-19T10:11:12.345Z"
    static std::string iso(int64_t us) {
        const time_t secs = static_cast<time_t>(us / 1000000);
        struct tm tm;
        char buf[40];
        if (us < 0 || gmtime_r(&secs, &tm) == nullptr || tm.tm_year > 9999 - 1900 ||
            strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
            return fmt("(%lld)", static_cast<long long>(us));
        return fmt("%s.%03dZ", buf, static_cast<int>(us / 1000 % 1000));
    }
    // "+12.345": seconds and milliseconds; the wall clock set back gives 0.
    static std::string since(int64_t us) {
        if (us < 0) us = 0;
        return fmt("+%lld.%03d", static_cast<long long>(us / 1000000), static_cast<int>(us / 1000 % 1000));
    }

    TimeMode mode_;
    int64_t start_us_;
    int64_t prev_us_;
};

// What the watch last saw of one output memory byte.
struct ByteView {
    uint8_t value;
    uint8_t touch;
    int32_t update_ms;
};

struct Watched {
    int protocol;
    int shmid;  // of the segment mem maps
    bool gone;  // its key names no segment any more: nothing is reported
    const ProtoMem *mem;
    std::vector<ByteView> seen;  // bytes opt.bytes.offset.. of the output memory, as last reported
    std::vector<uint8_t> held;   // a value change without a new stamp, held for one poll
};

// Writers store a byte's value before its time stamp, and a touch's time
// stamp before its touch state.  The stamps are read first, then the touch
// states, then the values, so a write is never seen with its new stamp and
// its old value; one seen with its new value and its old stamp is held for
// a poll (see Watch::report).
std::vector<ByteView> look(const ProtoMem *mem, ByteSpan bytes) {
    std::vector<ByteView> v(static_cast<size_t>(bytes.len));
    for (int i = 0; i < bytes.len; ++i) v[static_cast<size_t>(i)].update_ms = load(mem->out_ctl[bytes.offset + i].update_ms);
    std::atomic_thread_fence(std::memory_order_acquire);
    for (int i = 0; i < bytes.len; ++i) v[static_cast<size_t>(i)].touch = load(mem->touch_state[bytes.offset + i]);
    std::atomic_thread_fence(std::memory_order_acquire);
    for (int i = 0; i < bytes.len; ++i) v[static_cast<size_t>(i)].value = load(mem->output_mem[bytes.offset + i]);
    return v;
}

bool same(const std::vector<ByteView> &a, const std::vector<ByteView> &b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].value != b[i].value || a[i].touch != b[i].touch || a[i].update_ms != b[i].update_ms) return false;
    return true;
}

// A writer stores a request byte by byte, with clock readings in between,
// so a poll may catch it halfway.  Once a poll sees a change, the memory is
// looked at again every millisecond until two looks agree (at most
// kSettleLooks times), and the settled look is reported: one write, one line.
constexpr int kSettleLooks = 10;

std::vector<ByteView> settle(const ProtoMem *mem, ByteSpan bytes, std::vector<ByteView> current) {
    for (int i = 0; i < kSettleLooks; ++i) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        std::vector<ByteView> again = look(mem, bytes);
        if (same(again, current)) break;
        current.swap(again);
    }
    return current;
}

// The class of a byte's change; bytes of one class next to each other make
// one line.
struct ByteChange {
    bool any = false;
    ChangeKind kind = ChangeKind::kWrite;  // kWrite also stands for a rewrite (kTouch) here
    int touch = 0;
    bool value_changed = false;
    bool is_fallback = false;
};

ByteChange classify(const ByteView &was, const ByteView &now, const OutByteCtl &ctl) {
    ByteChange c;
    bool value = was.value != now.value, stamp = was.update_ms != now.update_ms, touch = was.touch != now.touch;
    c.any = value || stamp || touch;
    c.value_changed = value;
    if (value && stamp) {
        c.kind = ChangeKind::kWrite;
    } else if (touch) {
        c.kind = ChangeKind::kTouchSet;
        c.touch = now.touch;
    } else if (stamp) {
        c.kind = ChangeKind::kWrite;
    } else {
        c.kind = ChangeKind::kSet;
        c.is_fallback = ctl.timeout_ms != 0 && ctl.fallback == now.value;
    }
    return c;
}

bool same_class(const ByteChange &a, const ByteChange &b) {
    return a.kind == b.kind && (a.kind != ChangeKind::kTouchSet || a.touch == b.touch);
}

struct Span {
    int first, last;
    ChangeLine line;
};

std::string ranges_text(const std::vector<MemRange> &ranges) {
    if (ranges.empty()) return "no range";
    std::string text = ranges.size() == 1 ? "range " : "ranges ";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt("%d key %d mode %d", ranges[i].range_id, ranges[i].owner_key, ranges[i].notify_mode);
    }
    return text;
}

std::string timeout_text(const ByteStats &s) {
    if (!s.mixed && s.timeout == 0) return s.touched > 0 ? fmt("timeout - touched %d", s.touched) : "timeout -";
    std::string text = s.mixed ? "timeout mixed" : fmt("timeout %d", s.timeout);
    if (s.supervised) text += s.expired > 0 ? fmt(" expired %d", s.expired) : " fresh";
    if (s.touched > 0) text += fmt(" touched %d", s.touched);
    return text;
}

std::string hex_text(const std::vector<uint8_t> &bytes) {
    std::string hex;
    for (uint8_t b : bytes) hex += fmt("%02x", b);
    return hex;
}

std::string json_line(const ChangeLine &l, const std::vector<MemRange> &ranges, const ByteStats &s,
                      const std::string *time) {
    JsonWriter j;
    j.begin_object().key("time_us").value(l.time_us);
    if (time != nullptr) j.key("time").value(*time);
    j.key("protocol").value(l.protocol);
    j.key("first").value(l.first).key("last").value(l.last);
    std::string kind = kind_name(l.kind);
    if (l.kind == ChangeKind::kTouchSet) kind = "touch";
    j.key("kind").value(kind).key("touch_state");
    l.kind == ChangeKind::kTouchSet ? j.value(l.touch) : j.null();
    j.key("bytes").value(hex_text(l.bytes));
    j.key("ranges").begin_array();
    for (const MemRange &r : ranges)
        j.begin_object().key("id").value(r.range_id).key("owner_key").value(r.owner_key).key("mode").value(
            r.notify_mode).end_object();
    j.end_array().key("timeout");
    if (s.mixed)
        j.value("mixed");
    else if (s.timeout == 0)
        j.null();
    else
        j.value(s.timeout);
    j.key("supervised").value(s.supervised).key("expired").value(s.expired).key("touched").value(s.touched);
    j.end_object();
    return j.text();
}

// The protocol memory under key mapped read-only, with the id it has now;
// null (errno set) when there is none of the right size.
const ProtoMem *attach_memory(int key, int &shmid) {
    shmid = shmget(static_cast<key_t>(key), BUSXCHG_MEM_SIZE, 0);
    if (shmid < 0) return nullptr;
    void *p = shmat(shmid, nullptr, SHM_RDONLY);
    return p == reinterpret_cast<void *>(-1) ? nullptr : static_cast<const ProtoMem *>(p);
}

class Watch {
public:
    Watch(const WatchOptions &opt, std::FILE *out, std::FILE *err, std::FILE *log, Stamper &stamper)
        : opt_(opt), out_(out), err_(err), log_(log), stamper_(stamper) {}

    void add(int protocol, int shmid, const ProtoMem *mem) {
        watched_.push_back(
            {protocol, shmid, false, mem, look(mem, opt_.bytes), std::vector<uint8_t>(opt_.bytes.len, 0)});
    }

    // The memories the watch has mapped, by protocol (null where none is),
    // so that a look at them needs no mapping of its own.
    MappedMemories memories() const {
        MappedMemories m{};
        for (const Watched &w : watched_)
            if (!w.gone && w.protocol >= 0 && w.protocol < BUSXCHG_MAX_PROTOCOLS) m[w.protocol] = w.mem;
        return m;
    }

    // Lines printed so far.
    long long printed() const { return printed_; }

    void poll_once() {
        int64_t time = tools::wall_us();
        int32_t now = sys_clock_ms();
        for (Watched &w : watched_) {
            if (!follow(w)) continue;
            std::vector<ByteView> current = look(w.mem, opt_.bytes);
            if (!same(current, w.seen)) current = settle(w.mem, opt_.bytes, std::move(current));
            hold(w, current);
            report(w, current, time, now);
            w.seen.swap(current);
        }
        std::fflush(out_);
        if (log_ != nullptr) std::fflush(log_);
    }

private:
    // A mapping outlives the removal of its segment, so a memory that was
    // removed (and perhaps made anew by the loader) would go on showing
    // the old one, which no writer reaches any more.  The key is looked up
    // on every poll: a removal is said once, and a new segment under the
    // key is said, mapped and watched from its present content on.  False
    // while there is nothing to watch.
    bool follow(Watched &w) {
        const int key = BUSXCHG_MEM_KEY_BASE + w.protocol;
        const int id = shmget(static_cast<key_t>(key), 0, 0);
        if (id == w.shmid) return true;
        if (id < 0) {
            if (!w.gone)
                std::fprintf(err_, "xchgdump: the protocol memory of protocol %d (key 0x%x) was removed; "
                                   "waiting for a new one\n", w.protocol, key);
            w.gone = true;
            return false;
        }
        int new_id = -1;
        const ProtoMem *mem = attach_memory(key, new_id);
        if (mem == nullptr) {
            if (!w.gone)
                std::fprintf(err_, "xchgdump: the protocol memory of protocol %d (key 0x%x) was made anew "
                                   "and cannot be read: %s\n", w.protocol, key, attach_error_text(errno).c_str());
            w.gone = true;
            return false;
        }
        shmdt(w.mem);  // lets the system free the removed one
        w.mem = mem;
        w.shmid = new_id;
        w.gone = false;
        w.seen = look(mem, opt_.bytes);
        std::fill(w.held.begin(), w.held.end(), 0);
        // Said once its first look is taken: every change after the message
        // is reported.
        std::fprintf(err_, "xchgdump: the protocol memory of protocol %d (key 0x%x) was made anew; "
                           "watching the new one from its present content\n", w.protocol, key);
        return false;
    }

    // A value that changed while its stamp did not is either the owner's
    // own store (a fallback) or a write whose stamp is not stored yet: it is
    // left out of this poll once, and the next poll tells the two apart.
    static void hold(Watched &w, std::vector<ByteView> &current) {
        for (size_t i = 0; i < current.size(); ++i) {
            const ByteView &was = w.seen[i];
            ByteView &now = current[i];
            bool first_sight = now.value != was.value && now.update_ms == was.update_ms &&
                               now.touch == was.touch && w.held[i] == 0;
            w.held[i] = first_sight ? 1 : 0;
            if (first_sight) now.value = was.value;
        }
    }

    void report(const Watched &w, const std::vector<ByteView> &current, int64_t time, int32_t now) {
        std::vector<MemRange> list;
        bool listed = false;
        size_t count = current.size();
        for (size_t i = 0; i < count;) {
            if (opt_.count > 0 && printed_ >= opt_.count) return;  // the rest is never printed
            int n = opt_.bytes.offset + static_cast<int>(i);
            ByteChange c = classify(w.seen[i], current[i], load(w.mem->out_ctl[n]));
            if (!c.any) {
                ++i;
                continue;
            }
            // The span: the following bytes of the same class.
            ChangeLine line;
            line.time_us = time;
            line.protocol = w.protocol;
            line.first = n;
            line.touch = c.touch;
            bool value_changed = false, all_fallback = true;
            size_t j = i;
            for (; j < count; ++j) {
                int m = opt_.bytes.offset + static_cast<int>(j);
                ByteChange d = classify(w.seen[j], current[j], load(w.mem->out_ctl[m]));
                if (!d.any || !same_class(c, d)) break;
                value_changed = value_changed || d.value_changed;
                all_fallback = all_fallback && d.is_fallback;
                line.bytes.push_back(current[j].value);
            }
            line.last = opt_.bytes.offset + static_cast<int>(j) - 1;
            line.kind = c.kind;
            if (c.kind == ChangeKind::kWrite && !value_changed) line.kind = ChangeKind::kTouch;
            if (c.kind == ChangeKind::kSet && all_fallback) line.kind = ChangeKind::kFallback;
            if (!listed) {
                list = walk(w.mem, load(w.mem->out_range_head)).ranges;
                listed = true;
            }
            std::vector<MemRange> hit;
            for (const MemRange &r : list)
                if (r.start <= line.last && r.end >= line.first) hit.push_back(r);
            ByteStats s = byte_stats(w.mem, line.first, line.last, now);
            std::string head = format_change_head(line);
            std::string text = head + " | " + ranges_text(hit) + " | " + timeout_text(s);
            std::string stamp = stamper_.text(time);
            if (opt_.json)
                std::fprintf(out_, "%s\n", json_line(line, hit, s, opt_.time_given ? &stamp : nullptr).c_str());
            else if (opt_.time == TimeMode::raw)
                std::fprintf(out_, "%s\n", text.c_str());
            else
                std::fprintf(out_, "%s%s\n", stamp.c_str(), text.substr(text.find(") ") + 1).c_str());
            if (log_ != nullptr) std::fprintf(log_, "%s\n", text.c_str());
            ++printed_;
            i = j;
        }
    }

    const WatchOptions &opt_;
    std::FILE *out_;
    std::FILE *err_;
    std::FILE *log_;
    Stamper &stamper_;
    std::vector<Watched> watched_;
    long long printed_ = 0;
};

// The watch of a points file: a line whenever a point's value or its
// state (fresh, expired, unmapped, ...) changes.  The bytes are read where
// the dump of the points reads them, through the table as it is at each
// poll.
class PointsWatch {
public:
    PointsWatch(const WatchOptions &opt, std::vector<const points::Point *> points, const tools::LiveTable &live,
                std::FILE *out, Stamper &stamper)
        : opt_(opt), points_(std::move(points)), live_(live), out_(out), stamper_(stamper) {
        int32_t now = sys_clock_ms();
        for (const points::Point *p : points_) seen_.push_back(seen_of(*p, read(*p, now)));
    }

    long long printed() const { return printed_; }

    void poll_once() {
        int64_t time = tools::wall_us();
        int32_t now = sys_clock_ms();
        for (size_t i = 0; i < points_.size(); ++i) {
            if (opt_.count > 0 && printed_ >= opt_.count) break;
            const points::Point &p = *points_[i];
            PointReading r = read(p, now);
            Seen s = seen_of(p, r);
            if (s == seen_[i]) continue;
            r = settle(p, r);
            s = seen_of(p, r);
            if (s == seen_[i]) continue;
            seen_[i] = s;
            std::string stamp = stamper_.text(time);
            if (opt_.json) {
                JsonWriter j;
                j.begin_object().key("time_us").value(time);
                if (opt_.time_given) j.key("time").value(stamp);
                point_json_members(j, p, r);
                j.end_object();
                std::fprintf(out_, "%s\n", j.text().c_str());
            } else {
                std::fprintf(out_, "%s %s\n", stamp.c_str(), point_text(p, r).c_str());
            }
            ++printed_;
        }
        std::fflush(out_);
    }

private:
    // What makes a change: the decoded value (a bool's own bit, not its
    // neighbours) and the state, not the age.
    struct Seen {
        bool found = false;
        std::string value;
        std::string state;
        bool operator==(const Seen &) const = default;
    };

    static Seen seen_of(const points::Point &p, const PointReading &r) {
        Seen s;
        s.found = r.found;
        if (r.found) s.value = points::format_value(p, points::decode(p, r.raw));
        s.state = r.state;
        return s;
    }

    PointReading read(const points::Point &p, int32_t now) const {
        return read_point(p, live_.table, live_.count, now, nullptr);
    }

    // A write of several bytes may be caught halfway: as for the bytes, the
    // point is read again every millisecond until two readings agree.
    PointReading settle(const points::Point &p, PointReading r) const {
        for (int i = 0; i < kSettleLooks; ++i) {
            timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            PointReading again = read(p, sys_clock_ms());
            bool same_bytes = again.found == r.found && again.state == r.state &&
                              std::memcmp(again.raw, r.raw, static_cast<size_t>(p.size)) == 0;
            r = again;
            if (same_bytes) break;
        }
        return r;
    }

    const WatchOptions &opt_;
    std::vector<const points::Point *> points_;
    const tools::LiveTable &live_;
    std::FILE *out_;
    Stamper &stamper_;
    std::vector<Seen> seen_;
    long long printed_ = 0;
};

}  // namespace

namespace {

// The points of the file the watch is asked for; false with the reason on
// err for a bad file or a name it lacks.
bool select_points(const WatchOptions &opt, const points::File &file, std::vector<const points::Point *> &chosen,
                   std::FILE *err) {
    for (const std::string &name : opt.point_names)
        if (file.find(name) == nullptr) {
            std::fprintf(err, "xchgdump: no point '%s' in %s\n", name.c_str(), opt.points_path);
            return false;
        }
    for (const points::Point &p : file.points) {
        if (opt.protocol >= 0 && p.protocol != opt.protocol) continue;
        if (!opt.point_names.empty() &&
            std::find(opt.point_names.begin(), opt.point_names.end(), p.name) == opt.point_names.end())
            continue;
        chosen.push_back(&p);
    }
    return true;
}

// Runs the loop of either watch: a poll per turn, until a stop signal, the
// count of changes or the time-out.
template <class W, class After>
int watch_loop(const WatchOptions &opt, tools::Ticker &ticker, W &watch, std::FILE *err, After after) {
    int64_t last_change_ns = tools::monotonic_ns();
    long long printed = 0;
    while (ticker.next()) {
        watch.poll_once();
        if (opt.count > 0 && watch.printed() >= opt.count) return 0;
        const int64_t now_ns = tools::monotonic_ns();
        if (watch.printed() != printed) {
            printed = watch.printed();
            last_change_ns = now_ns;
        } else if (opt.timeout_ms > 0 && now_ns - last_change_ns >= opt.timeout_ms * 1000000) {
            std::fprintf(err, "xchgdump: no change within %lld ms\n", opt.timeout_ms);
            return 3;
        }
        after();
    }
    return 0;
}

int run_points_watch(const WatchOptions &opt, std::FILE *out, std::FILE *err) {
    points::File file;
    if (!load_points(opt.points_path, file, err)) return 1;
    std::vector<const points::Point *> chosen;
    if (!select_points(opt, file, chosen, err)) return 1;
    const tools::LiveTable live = tools::open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;

    const std::string which = tools::count_of(static_cast<long long>(chosen.size()), "point", "points");
    tools::Ticker ticker(opt.interval_ms);
    Stamper stamper(opt.time, tools::wall_us());
    PointsWatch watch(opt, std::move(chosen), live, out, stamper);
    std::fprintf(err, "xchgdump: watching %s of %s, every %d ms\n", which.c_str(), opt.points_path,
                 opt.interval_ms);
    std::fflush(err);
    return watch_loop(opt, ticker, watch, err, [] {});
}

}  // namespace

int run_watch(const WatchOptions &opt, std::FILE *out, std::FILE *err) {
    if (opt.points_path != nullptr) return run_points_watch(opt, out, err);
    const LiveTable live = open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;
    const int count = live.count;

    std::unique_ptr<std::FILE, int (*)(std::FILE *)> log(nullptr, std::fclose);
    if (opt.log_path != nullptr) {
        log.reset(std::fopen(opt.log_path, "w"));
        if (!log) {
            std::fprintf(err, "xchgdump: cannot open %s: %s\n", opt.log_path, std::strerror(errno));
            return 2;
        }
    }

    // The stop signals are caught before anything is said, so that a stop
    // sent as soon as the watch speaks ends it.
    tools::Ticker ticker(opt.interval_ms);
    Stamper stamper(opt.time, tools::wall_us());
    Watch watch(opt, out, err, log.get(), stamper);
    for (int i = 0; i < count; ++i) {
        if (opt.protocol >= 0 && i != opt.protocol) continue;
        int key = BUSXCHG_MEM_KEY_BASE + i;
        int shmid = -1;
        const ProtoMem *mem = attach_memory(key, shmid);
        if (mem == nullptr) {
            std::fprintf(err, "xchgdump: cannot read the protocol memory of protocol %d (key 0x%x): %s\n", i, key,
                         attach_error_text(errno).c_str());
            return 2;
        }
        watch.add(i, shmid, mem);
    }
    LivenessWatch liveness(opt.protocol, watch.memories());
    std::string which = opt.protocol >= 0 ? fmt("protocol %d", opt.protocol)
                        : count == 0      ? std::string("no protocol (fieldbus_num 0)")
                        : count == 1      ? std::string("protocol 0")
                                          : fmt("protocols 0..%d", count - 1);
    std::fprintf(err, "xchgdump: watching %s, bytes %d..%d, every %d ms\n", which.c_str(), opt.bytes.offset,
                 opt.bytes.offset + opt.bytes.len - 1, opt.interval_ms);
    std::fflush(err);

    return watch_loop(opt, ticker, watch, err, [&] {
        liveness.poll(count, watch.memories(), tools::wall_us(), opt.json, out, log.get());
    });
}

}  // namespace xchgdump
