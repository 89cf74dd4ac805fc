/*
 * Turns the entries of a points file into readings of live output memory, and checks such a file
 * against a table without touching a running system. read_point finds where a point's bytes lie,
 * copies them and rates their supervision; the text and JSON writers then work from that
 * PointReading alone, decoding its raw bytes only when found is set. run_points joins these steps
 * for a one-shot dump. check_points lays the given entries out as a table and puts in points
 * through the same applying and refusal calls as read_point, so both turn away the same ones.
 */
#include "points_view.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "attach.h"
#include "json.h"
#include "mapping.h"
#include "memory_view.h"
#include "points.h"
#include "text.h"

namespace xchgdump {

using tools::fmt;

std::string hex_of(const uint8_t *raw, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += fmt("%02x", raw[i]);
    return s;
}

// The file is filled in even when the result is false: check_points still counts its errors
// afterwards.
bool load_points(const char *path, points::File &file, std::FILE *err) {
    file = points::parse_file(path);
    for (const points::Error &e : file.errors) std::fprintf(err, "xchgdump: %s:%d: %s\n", path, e.line, e.reason.c_str());
    return file.ok();
}

// The table matters only for an in point; an out point is read at its own protocol and offset.
// Each early return leaves found false and age_ms at -1, with the reason in state. The result
// holds copies only, so it stays usable without the mapping.
PointReading read_point(const points::Point &p, const ProtoExchgTable *table, int count, int32_t now, std::FILE *err) {
    PointReading r;
    int dst = p.protocol;
    int64_t at = p.offset;
    if (p.direction == points::Direction::in) {
        std::vector<tools::Applied> applied = tools::applying(*table, p.protocol, p.offset, p.size);
        // This test has to come before applied.front(), which needs at least one entry.
        if (!tools::refusal(applied, p.protocol, p.offset, p.size).empty()) {
            r.state = "unmapped";
            return r;
        }
        const tools::Applied &a = applied.front();
        dst = a.e.dst_protocol;
        // Keeps the point's distance from the start of the entry's source: with src_offset 8 and
        // dst_offset 100, a point at offset 10 is read at 102.
        at = a.e.dst_offset + (p.offset - a.e.src_offset);
        // The end is exclusive, so a point whose last byte is the last of the output memory still
        // passes.
        if (dst < 0 || at < 0 || at + p.size > BUSXCHG_OUT_MEM_SIZE) {
            r.state = "unmapped";
            return r;
        }
    }
    if (dst >= count) {
        r.state = "not in the system";
        return r;
    }
    tools::Segment seg = tools::attach_read_only(BUSXCHG_MEM_KEY_BASE + dst, BUSXCHG_MEM_SIZE);
    if (seg.addr == nullptr) {
        if (err != nullptr)
            std::fprintf(err, "xchgdump: cannot read the memory of protocol %d: %s\n", dst,
                         tools::attach_error_text(seg.error, BUSXCHG_MEM_KEY_BASE + dst).c_str());
        r.state = "unreadable";
        return r;
    }
    const auto *mem = static_cast<const ProtoMem *>(seg.addr);
    std::memcpy(r.raw, mem->output_mem + at, static_cast<size_t>(p.size));
    r.found = true;
    r.where = fmt("output %lld..%lld of protocol %d", static_cast<long long>(at),
                  static_cast<long long>(at + p.size - 1), dst);
    // byte_stats takes an inclusive last byte: 4 bytes at 102 are 102..105.
    ByteStats s = byte_stats(mem, at, at + p.size - 1, now);
    if (!s.supervised) {
        r.state = "unsupervised";
    } else {
        // One expired byte is enough to make the whole point expired, even if its other bytes are
        // fresh.
        r.state = s.expired > 0 ? "expired" : "fresh";
        r.age_ms = static_cast<int64_t>(now) - s.oldest;
        // A byte stamped after now was taken would give a negative age, which the writers treat as
        // no age and leave out. With now 1000 and a stamp of 1003, the -3 becomes 0.
        if (r.age_ms < 0) r.age_ms = 0;
    }
    return r;
}

namespace {

void json_value(JsonWriter &j, const points::Point &p, const points::Value &v) {
    if (auto b = std::get_if<bool>(&v)) {
        j.value(*b);
    } else if (auto i = std::get_if<int64_t>(&v)) {
        j.value(*i);
    } else if (auto u = std::get_if<uint64_t>(&v)) {
        // Written from its decimal digits, because a value above the int64_t range, such as
        // 18446744073709551615, would come out as -1 if converted to int64_t.
        j.number(std::to_string(*u));
    } else if (auto d = std::get_if<double>(&v)) {
        if (std::isfinite(*d))
            j.number(points::format_value(p, v));
        else
            j.null();  // JSON has no NaN or infinity: value_text says which
    } else {
        j.value(points::format_value(p, v));
    }
}

}  // namespace

// Writes members only: the caller opens and closes the object, and may put members of its own in
// front, as the points watch does with its time.
void point_json_members(JsonWriter &j, const points::Point &p, const PointReading &r) {
    points::Value v;
    if (r.found) v = points::decode(p, r.raw);
    j.key("name").value(p.name).key("protocol").value(p.protocol);
    j.key("direction").value(points::direction_name(p.direction));
    j.key("offset").value(p.offset).key("type").value(points::type_name(p));
    // The value key is there for every point. It is null both for a point without a reading and
    // for a NaN or infinity; only the latter also has value_text.
    j.key("value");
    if (r.found)
        json_value(j, p, v);
    else
        j.null();
    if (r.found) j.key("value_text").value(points::format_value(p, v));
    j.key("unit").value(p.unit);
    if (r.found) j.key("raw").value(hex_of(r.raw, p.size)).key("where").value(r.where);
    j.key("state").value(r.state);
    if (r.age_ms >= 0) j.key("age_ms").value(r.age_ms);
}

std::string point_text(const points::Point &p, const PointReading &r) {
    std::string text = p.name + " = ";
    if (!r.found) return text + "-  (" + r.state + ")";
    text += points::format_value(p, points::decode(p, r.raw));
    if (!p.unit.empty()) text += " " + p.unit;
    text += "  (" + hex_of(r.raw, p.size) + " at " + r.where + ", " + r.state;
    if (r.age_ms >= 0) text += fmt(", age %lld ms", static_cast<long long>(r.age_ms));
    return text + ")";
}

// The points file is parsed before the system is opened, so a bad file gives 1 even when no system
// is running. A point that cannot be read shows its state and leaves the exit status at 0.
int run_points(const PointsOptions &opt, std::FILE *out, std::FILE *err) {
    points::File file;
    if (!load_points(opt.path, file, err)) return 1;
    const tools::LiveTable live = tools::open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;
    JsonWriter j;
    // JSON is gathered in j and printed as one document after the loop, while text lines go out
    // point by point.
    if (opt.json) j.begin_object().key("now_ms").value(static_cast<int64_t>(opt.now)).key("points").begin_array();
    for (const points::Point &p : file.points) {
        // Compares the protocol the point is declared under, so an in point is kept or dropped
        // without regard to the destination it is read from.
        if (opt.protocol >= 0 && p.protocol != opt.protocol) continue;
        PointReading r = read_point(p, live.table, live.count, opt.now, err);
        if (opt.json) {
            j.begin_object();
            point_json_members(j, p, r);
            j.end_object();
        } else {
            std::fprintf(out, "%s\n", point_text(p, r).c_str());
        }
    }
    if (opt.json) {
        j.end_array().end_object();
        std::fprintf(out, "%s\n", j.text().c_str());
    }
    return 0;
}

int check_points(const char *path, const std::vector<ProtoExchgEntry> &entries, int fieldbus, std::FILE *out,
                 std::FILE *err) {
    points::File file;
    if (!load_points(path, file, err)) {
        std::fprintf(out, "%s: %s\n", path, tools::count_of(static_cast<long long>(file.errors.size()), "error", "errors").c_str());
        return 1;
    }
    auto table = std::make_unique<ProtoExchgTable>();
    // Slots past the given entries stay zero.
    std::memset(table.get(), 0, sizeof *table);
    table->fieldbus_num = fieldbus;
    table->max_entry = static_cast<int32_t>(entries.size());
    std::copy(entries.begin(), entries.end(), table->entries);
    int errors = 0;
    for (const points::Point &p : file.points) {
        std::string head = fmt("%s:%d: ", path, p.line);
        if (p.protocol >= fieldbus) {
            std::fprintf(out, "%serror: point %s: protocol %d is not in the system (fieldbus count %d)\n", head.c_str(),
                         p.name.c_str(), p.protocol, fieldbus);
            ++errors;
            continue;
        }
        if (p.direction == points::Direction::in) {
            std::vector<tools::Applied> applied = tools::applying(*table, p.protocol, p.offset, p.size);
            std::string why = tools::refusal(applied, p.protocol, p.offset, p.size);
            if (!why.empty()) {
                std::fprintf(out, "%serror: point %s reaches nobody: %s\n", head.c_str(), p.name.c_str(), why.c_str());
                ++errors;
                continue;
            }
            // Every entry that applies gets a line, whereas read_point follows just the first.
            for (const tools::Applied &a : applied)
                std::fprintf(out, "%spoint %s: %s\n", head.c_str(), p.name.c_str(),
                             tools::describe(a, p.protocol, p.offset).c_str());
            continue;
        }
        std::vector<tools::Source> sources;
        std::string why;
        if (!tools::sources(*table, p.protocol, static_cast<int>(p.offset), static_cast<int>(p.last()), -1, sources,
                            why)) {
            // A warning does not add to errors, so a file with nothing worse still gives 0.
            std::fprintf(out, "%swarning: point %s: %s: only its owner's fallback can set it\n", head.c_str(),
                         p.name.c_str(), why.c_str());
            continue;
        }
        for (const tools::Source &s : sources)
            std::fprintf(out, "%spoint %s: output %d..%d of protocol %d <- input %d of protocol %d\n", head.c_str(),
                         p.name.c_str(), s.first, s.last, p.protocol, s.src_offset, s.src_protocol);
    }
    std::fprintf(out, "%s: %s, %s\n", path, tools::count_of(static_cast<long long>(file.points.size()), "point", "points").c_str(),
                 tools::count_of(errors, "error", "errors").c_str());
    return errors > 0 ? 1 : 0;
}

}  // namespace xchgdump
