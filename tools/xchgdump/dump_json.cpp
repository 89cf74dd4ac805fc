// The dump as one JSON document: the same information as the text form.
#include <algorithm>
#include <cerrno>
#include <string>

#include "attach.h"
#include "busxchg.h"
#include "dump.h"
#include "memory_view.h"
#include "json.h"
#include "liveness.h"
#include "segment_access.h"
#include "text.h"

namespace xchgdump {

using tools::LiveTable;
using tools::Segment;
using tools::attach_error_text;
using tools::attach_read_only;
using tools::fmt;
using tools::open_live_table;

namespace {

// Writes the array even for a sound list, where it is empty, so a reader can test its length
// without first looking for the key.
void damage(JsonWriter &j, const char *name, const RangeList &list) {
    j.key(name).begin_array();
    if (list.bad_link != 0)
        j.value(fmt("the list goes on at offset 0x%x, which is no range descriptor",
                    static_cast<unsigned>(list.bad_link)));
    if (list.endless) j.value(fmt("the list goes on past %zu ranges", kMaxWalk));
    j.end_array();
}

// Adds members to an object the caller has already opened, and leaves it open so that
// output_ranges can add its own.
void span(JsonWriter &j, const MemRange &r) {
    j.key("id").value(r.range_id).key("start").value(r.start).key("end").value(r.end);
    // The length is worked out in 64 bits, since the ends may be damaged: 0..2147483647 gives
    // 2147483648 and not an overflow.
    j.key("len").value(static_cast<int64_t>(r.end) - r.start + 1).key("owner_key").value(r.owner_key);
}

void output_ranges(JsonWriter &j, const ProtoMem *mem, int32_t now) {
    RangeList list = walk(mem, load(mem->out_range_head));
    j.key("output_ranges").begin_array();
    for (const MemRange &r : list.ranges) {
        ByteStats s = byte_stats(mem, r.start, r.end, now);
        j.begin_object();
        span(j, r);
        j.key("mode").value(r.notify_mode).key("mode_name").value(mode_name(r.notify_mode));
        // This member has three forms: null when the range has no figures, the string "mixed" when
        // its bytes differ, and otherwise a number. The text form's "-" becomes null here.
        j.key("timeout");
        if (!s.any)
            j.null();
        else if (s.mixed)
            j.value("mixed");
        else
            j.value(s.timeout);
        // Only supervised ranges have an age; for the others null keeps the missing age apart from
        // an age of 0 ms.
        j.key("age");
        if (s.supervised)
            j.value(busxchg::ms::since(now, s.oldest));
        else
            j.null();
        j.key("expired");
        s.any ? j.value(s.expired) : j.null();
        j.key("touched");
        s.any ? j.value(s.touched) : j.null();
        // The raw value is given beside the names, so bits that kStateBits does not list are not
        // lost.
        j.key("state").value(static_cast<int64_t>(r.state)).key("state_bits").begin_array();
        for (const auto &b : kStateBits)
            if ((r.state & b.bit) != 0) j.value(b.name);
        j.end_array().end_object();
    }
    j.end_array();
    // The damage goes into the protocol's object as a member of its own, so it can be written only
    // after the ranges array is closed.
    damage(j, "output_damage", list);
}

void input_ranges(JsonWriter &j, const ProtoMem *mem) {
    RangeList list = walk(mem, load(mem->in_range_head));
    j.key("input_ranges").begin_array();
    for (const MemRange &r : list.ranges) {
        j.begin_object();
        span(j, r);
        j.end_object();
    }
    j.end_array();
    damage(j, "input_damage", list);
}

void dumps(JsonWriter &j, const char *name, const uint8_t *memory, const std::vector<ByteSpan> &spans) {
    j.key(name).begin_array();
    for (const ByteSpan &d : spans) {
        std::string hex;
        // Each byte adds two digits without a separator: 0x0a and 0xff give "0aff". The string is
        // thus twice len long, and empty for a len of 0. The span has to lie inside the memory.
        for (int i = 0; i < d.len; ++i) hex += fmt("%02x", load(memory[d.offset + i]));
        j.begin_object().key("offset").value(d.offset).key("len").value(d.len).key("hex").value(hex).end_object();
    }
    j.end_array();
}

// "access": {"mode": "0660", "uid", "gid", "group": name or null}, or null
// when it cannot be found out.
void access(JsonWriter &j, int key) {
    tools::SegmentAccess a;
    // The key is written before the lookup, so both outcomes must write exactly one value after
    // it.
    j.key("access");
    if (!tools::segment_access(key, &a)) {
        j.null();
        return;
    }
    j.begin_object().key("mode").value(fmt("%04o", a.mode));
    // Widening keeps large unsigned ids positive: 4294967294 stays that number.
    j.key("uid").value(static_cast<int64_t>(a.uid)).key("gid").value(static_cast<int64_t>(a.gid));
    const std::string group = tools::group_name(a.gid);
    j.key("group");
    // A group id without a name still appears as gid; only the name is null.
    group.empty() ? j.null() : j.value(group);
    j.end_object();
}

}  // namespace

int run_dump_json(const DumpOptions &opt, std::FILE *out, std::FILE *err) {
    const LiveTable live = open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;
    const ProtoExchgTable *table = live.table;
    const int32_t fieldbus_num = live.fieldbus_num;
    const int count = live.count;
    int32_t max_entry = load(table->max_entry);

    // The document is built in memory and printed in one piece at the end. When the table cannot
    // be opened, the return above leaves out empty instead of holding half a document.
    JsonWriter j;
    j.begin_object().key("clock").value(opt.now);
    j.key("table").begin_object();
    j.key("key").value(BUSXCHG_TABLE_KEY);
    access(j, BUSXCHG_TABLE_KEY);
    j.key("fieldbus_num").value(fieldbus_num).key("max_entry").value(max_entry);
    j.key("entries").begin_array();
    int shown = std::clamp<int32_t>(max_entry, 0, BUSXCHG_MAX_ENTRIES);
    for (int e = 0; e < shown; ++e) {
        ProtoExchgEntry x = load(table->entries[e]);
        // The tag goes through uint32_t first so that it is not sign-extended: a tag of -1 is
        // written as 4294967295.
        j.begin_object().key("entry").value(e).key("tag").value(static_cast<int64_t>(static_cast<uint32_t>(x.tag)));
        j.key("src_protocol").value(x.src_protocol).key("src_offset").value(x.src_offset);
        j.key("dst_protocol").value(x.dst_protocol).key("dst_offset").value(x.dst_offset);
        j.key("length").value(x.length).end_object();
    }
    j.end_array().end_object();

    int status = 0;
    j.key("protocols").begin_array();
    // With table_only the loop does not run, but the "protocols" array is still written, empty.
    for (int i = 0; i < count && !opt.table_only; ++i) {
        if (opt.protocol >= 0 && i != opt.protocol) continue;
        int key = BUSXCHG_MEM_KEY_BASE + i;
        j.begin_object().key("protocol").value(i).key("key").value(key);
        access(j, key);
        // Unknown liveness is null, which a reader must not take for false.
        if (const Liveness l = read_liveness(); l.known)
            j.key("listening").value(l.listening[i]);
        else
            j.key("listening").null();
        Segment mseg = attach_read_only(key, BUSXCHG_MEM_SIZE);
        if (mseg.addr == nullptr) {
            // On a failure "error" holds the text and the object is closed without the memory's
            // members. The message also goes to err, and the other protocols are still written.
            if (mseg.error == ENOENT) {
                j.key("error").value("no segment");
                std::fprintf(err, "xchgdump: no protocol memory for protocol %d (key 0x%x)\n", i, key);
            } else {
                j.key("error").value(attach_error_text(mseg.error, key));
                std::fprintf(err, "xchgdump: cannot read the protocol memory of protocol %d (key 0x%x): %s\n", i,
                             key, attach_error_text(mseg.error, key).c_str());
            }
            j.end_object();
            status = 2;
            continue;
        }
        const auto *mem = static_cast<const ProtoMem *>(mseg.addr);
        // A null error tells the reader that the flags, ranges and dumps follow in this object.
        j.key("error").null();
        j.key("ranges_ready").value(load(mem->ranges_ready));
        j.key("supervision_active").value(load(mem->supervision_active));
        output_ranges(j, mem, opt.now);
        input_ranges(j, mem);
        dumps(j, "output_dumps", mem->output_mem, opt.out_dumps);
        dumps(j, "status_dumps", mem->status_mem, opt.status_dumps);
        j.end_object();
    }
    j.end_array().end_object();
    std::fprintf(out, "%s\n", j.text().c_str());
    return status;
}

}  // namespace xchgdump
