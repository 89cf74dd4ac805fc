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

std::string json_line(const ChangeLine &l, const std::vector<MemRange> &ranges, const ByteStats &s) {
    JsonWriter j;
    j.begin_object().key("time_us").value(l.time_us).key("protocol").value(l.protocol);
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
    Watch(const WatchOptions &opt, std::FILE *out, std::FILE *err, std::FILE *log)
        : opt_(opt), out_(out), err_(err), log_(log) {}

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
            std::string text = format_change_head(line) + " | " + ranges_text(hit) + " | " + timeout_text(s);
            if (opt_.json)
                std::fprintf(out_, "%s\n", json_line(line, hit, s).c_str());
            else
                std::fprintf(out_, "%s\n", text.c_str());
            if (log_ != nullptr) std::fprintf(log_, "%s\n", text.c_str());
            i = j;
        }
    }

    const WatchOptions &opt_;
    std::FILE *out_;
    std::FILE *err_;
    std::FILE *log_;
    std::vector<Watched> watched_;
};

}  // namespace

int run_watch(const WatchOptions &opt, std::FILE *out, std::FILE *err) {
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
    Watch watch(opt, out, err, log.get());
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

    while (ticker.next()) {
        watch.poll_once();
        liveness.poll(count, watch.memories(), tools::wall_us(), opt.json, out, log.get());
    }
    return 0;
}

}  // namespace xchgdump
