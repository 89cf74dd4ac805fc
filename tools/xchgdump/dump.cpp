/*
 * Prints the exchange table and the protocol memories as text. run_dump opens the table, shows it,
 * and then goes through the selected protocols, attaching each memory read-only and printing its
 * flags, owner, output ranges, input ranges and the requested hex dumps. The range lists are
 * gathered by walk before a row is printed, so the damage found on the way is reported after the
 * ranges that could be read. A memory that cannot be attached costs only its own section: the loop
 * goes on, and the exit status becomes 2.
 */
#include "dump.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "attach.h"
#include "busxchg.h"
#include "memory_view.h"
#include "liveness.h"
#include "segment_access.h"
#include "text.h"

namespace xchgdump {

using tools::LiveTable;
using tools::Segment;
using tools::attach_error_text;
using tools::attach_read_only;
using tools::count_of;
using tools::fmt;
using tools::open_live_table;

namespace {

// Tells where a walk had to stop. A bad_link of 0 stands for no bad link, so a sound list prints
// nothing here. The two tests are independent of each other.
void show_damage(const RangeList &list, std::FILE *out) {
    if (list.bad_link != 0)
        std::fprintf(out, "    the list goes on at offset 0x%x, which is no range descriptor: the list is damaged\n",
                     static_cast<unsigned>(list.bad_link));
    if (list.endless)
        std::fprintf(out, "    the list goes on past %zu ranges: the list is damaged\n", kMaxWalk);
}

ByteStats byte_stats(const ProtoMem *mem, const MemRange &r, int32_t now) {
    // The call is qualified because inside this wrapper its own name hides the four-argument
    // function of the enclosing namespace.
    return xchgdump::byte_stats(mem, r.start, r.end, now);
}

std::string mode_text(int32_t mode) {
    return fmt("%d %s", mode, mode_name(mode));
}

// Gives the raw value in hex, then the names of the bits found in kStateBits. The first name
// follows a blank and later ones a comma, which is why sep changes inside the loop. A bit without
// a table entry shows up in the hex figure only.
std::string state_text(uint32_t state) {
    std::string text = fmt("0x%02x", state);
    const char *sep = " ";
    for (const auto &b : kStateBits) {
        if ((state & b.bit) == 0) continue;
        text += sep;
        text += b.name;
        sep = ",";
    }
    return text;
}

std::string span_text(int32_t start, int32_t end) { return fmt("%d..%d", start, end); }
std::string len_text(int32_t start, int32_t end) {
    // Both ends belong to the range, hence the + 1: 10..13 has 4 bytes. The 64-bit arithmetic
    // keeps damaged ends from overflowing, as 0..2147483647 gives 2147483648.
    return fmt("%lld", static_cast<long long>(end) - static_cast<long long>(start) + 1);
}

// Column layouts: the header goes through the same format as the rows.
constexpr const char *kTableRow = "  %5s  %-8s  %12s  %10s  %12s  %10s  %6s\n";
// Numbers are passed as strings too, so that a cell can hold "-" or "mixed" where there is no
// single figure.
constexpr const char *kOutRow = "    %5s  %-11s %5s  %9s  %-10s  %7s  %8s  %7s  %7s  %s\n";
constexpr const char *kInRow = "    %5s  %-11s %5s  %9s\n";

// "  segment: mode 0660, owner ..., group ..." when it can be found out.
void show_access(int key, std::FILE *out) {
    tools::SegmentAccess access;
    // When the lookup fails the line is left out, and the rest of the dump is not affected.
    if (tools::segment_access(key, &access)) std::fprintf(out, "  segment: %s\n", tools::access_text(access).c_str());
}

void show_table(const ProtoExchgTable *table, std::FILE *out) {
    int32_t fieldbus_num = load(table->fieldbus_num);
    int32_t max_entry = load(table->max_entry);
    std::fprintf(out, "exchange table (key 0x%x): fieldbus_num %d, max_entry %d\n", BUSXCHG_TABLE_KEY,
                 fieldbus_num, max_entry);
    show_access(BUSXCHG_TABLE_KEY, out);
    // The header figures are printed as found, even when out of range; these notes explain why
    // fewer rows or sections follow than the figures suggest.
    if (fieldbus_num > BUSXCHG_MAX_PROTOCOLS)
        std::fprintf(out, "  fieldbus_num is above %d: protocols 0..%d are shown\n", BUSXCHG_MAX_PROTOCOLS,
                     BUSXCHG_MAX_PROTOCOLS - 1);
    if (fieldbus_num < 0) std::fprintf(out, "  fieldbus_num is negative: no protocol is shown\n");
    if (max_entry > BUSXCHG_MAX_ENTRIES)
        std::fprintf(out, "  max_entry is above %d: the %d entries of the table are shown\n", BUSXCHG_MAX_ENTRIES,
                     BUSXCHG_MAX_ENTRIES);
    // The loop bound comes from shared memory, so it is held within the array: a max_entry of -3
    // becomes 0 and prints "no entries", and one above BUSXCHG_MAX_ENTRIES stops at the last
    // entry.
    int shown = std::clamp<int32_t>(max_entry, 0, BUSXCHG_MAX_ENTRIES);
    if (shown == 0) {
        std::fprintf(out, "  no entries\n");
        return;
    }
    std::fprintf(out, kTableRow, "entry", "tag", "src_protocol", "src_offset", "dst_protocol", "dst_offset",
                 "length");
    for (int j = 0; j < shown; ++j) {
        // The row is formatted from this local copy, so its columns do not go back to the live
        // table one by one.
        ProtoExchgEntry e = load(table->entries[j]);
        std::fprintf(out, kTableRow, fmt("%d", j).c_str(), fmt("%x", static_cast<unsigned>(e.tag)).c_str(),
                     fmt("%d", e.src_protocol).c_str(), fmt("%d", e.src_offset).c_str(),
                     fmt("%d", e.dst_protocol).c_str(), fmt("%d", e.dst_offset).c_str(),
                     fmt("%d", e.length).c_str());
    }
}

void show_output_ranges(const ProtoMem *mem, int32_t now, std::FILE *out) {
    RangeList list = walk(mem, load(mem->out_range_head));
    // "none" is right only for an empty list that ended properly. If the very first link is bad,
    // the code goes on with a count of 0, skips the column header and lets show_damage report the
    // offset.
    if (list.ranges.empty() && list.bad_link == 0) {
        std::fprintf(out, "  output ranges: none\n");
        return;
    }
    std::fprintf(out, "  output ranges: %zu (ages in ms at clock %d)\n", list.ranges.size(), now);
    if (!list.ranges.empty())
        std::fprintf(out, kOutRow, "id", "start..end", "len", "owner_key", "mode", "timeout", "age", "expired",
                     "touched", "state");
    for (const MemRange &r : list.ranges) {
        ByteStats s = byte_stats(mem, r, now);
        // The bytes of one range can carry different timeouts, which shows as "mixed"; "-" means
        // that there are no figures for the range.
        std::string timeout = !s.any ? "-" : s.mixed ? "mixed" : fmt("%d", s.timeout);
        // The age is that of the oldest stamp, counted back from the now given by the caller, so
        // all ranges are measured against the same clock reading.
        std::string age = s.supervised ? fmt("%d", busxchg::ms::since(now, s.oldest)) : "-";
        std::string expired = s.any ? fmt("%d", s.expired) : "-";
        std::string touched = s.any ? fmt("%d", s.touched) : "-";
        std::fprintf(out, kOutRow, fmt("%d", r.range_id).c_str(), span_text(r.start, r.end).c_str(),
                     len_text(r.start, r.end).c_str(), fmt("%d", r.owner_key).c_str(),
                     mode_text(r.notify_mode).c_str(), timeout.c_str(), age.c_str(), expired.c_str(),
                     touched.c_str(), state_text(r.state).c_str());
    }
    show_damage(list, out);
}

void show_input_ranges(const ProtoMem *mem, std::FILE *out) {
    RangeList list = walk(mem, load(mem->in_range_head));
    if (list.ranges.empty() && list.bad_link == 0) {
        std::fprintf(out, "  input ranges: none\n");
        return;
    }
    std::fprintf(out, "  input ranges: %zu\n", list.ranges.size());
    if (!list.ranges.empty()) std::fprintf(out, kInRow, "id", "start..end", "len", "owner_key");
    for (const MemRange &r : list.ranges)
        std::fprintf(out, kInRow, fmt("%d", r.range_id).c_str(), span_text(r.start, r.end).c_str(),
                     len_text(r.start, r.end).c_str(), fmt("%d", r.owner_key).c_str());
    show_damage(list, out);
}

// 16 bytes per line: offset in the memory, hex, printable characters.
void hex_dump(const char *what, const uint8_t *memory, ByteSpan span, std::FILE *out) {
    // An empty span needs its own line, since the last offset printed below would otherwise lie
    // one before the first.
    if (span.len == 0) {
        std::fprintf(out, "  %s at 0x%04x: 0 bytes\n", what, span.offset);
        return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(span.len));
    // The hex and the character column both come from this copy, so they agree even if the memory
    // changes meanwhile. The span has to lie inside the memory, as nothing is checked here.
    std::memcpy(bytes.data(), memory + span.offset, bytes.size());
    std::fprintf(out, "  %s 0x%04x..0x%04x (%s):\n", what, span.offset, span.offset + span.len - 1,
                 count_of(span.len, "byte", "bytes").c_str());
    for (int i = 0; i < span.len; i += 16) {
        std::string line = fmt("    %04x ", span.offset + i);
        std::string chars;
        for (int j = 0; j < 16; ++j) {
            if (j == 8) line += ' ';
            if (i + j >= span.len) {
                // Three blanks are as wide as one " %02x" cell, which keeps the character column
                // aligned. For 20 bytes the second line has 4 bytes and 12 such gaps.
                line += "   ";
                continue;
            }
            uint8_t b = bytes[static_cast<size_t>(i + j)];
            line += fmt(" %02x", b);
            chars += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
        }
        std::fprintf(out, "%s  |%s|\n", line.c_str(), chars.c_str());
    }
}

// One protocol's section; false when its memory cannot be read.
bool show_protocol(int i, const DumpOptions &opt, std::FILE *out, std::FILE *err) {
    int key = BUSXCHG_MEM_KEY_BASE + i;
    Segment seg = attach_read_only(key, BUSXCHG_MEM_SIZE);
    if (seg.addr == nullptr) {
        // ENOENT means that no segment exists under the key, so there are no access rights to
        // show. For other errors the segment line may help to explain the refusal.
        if (seg.error == ENOENT) {
            std::fprintf(out, "protocol %d (key 0x%x): no segment\n", i, key);
            std::fprintf(err, "xchgdump: no protocol memory for protocol %d (key 0x%x)\n", i, key);
        } else {
            std::fprintf(out, "protocol %d (key 0x%x): cannot be read\n", i, key);
            show_access(key, out);
            std::fprintf(err, "xchgdump: cannot read the protocol memory of protocol %d (key 0x%x): %s\n", i, key,
                         attach_error_text(seg.error, key).c_str());
        }
        return false;
    }
    const auto *mem = static_cast<const ProtoMem *>(seg.addr);
    std::fprintf(out, "protocol %d (key 0x%x): ranges_ready %d, supervision_active %d\n", i, key,
                 load(mem->ranges_ready), load(mem->supervision_active));
    show_access(key, out);
    std::fprintf(out, "  owner: %s\n", liveness_text(read_liveness(), i).c_str());
    show_output_ranges(mem, opt.now, out);
    show_input_ranges(mem, out);
    for (const ByteSpan &d : opt.out_dumps) hex_dump("output memory", mem->output_mem, d, out);
    for (const ByteSpan &d : opt.status_dumps) hex_dump("status memory", mem->status_mem, d, out);
    return true;
}

}  // namespace

int run_dump(const DumpOptions &opt, std::FILE *out, std::FILE *err) {
    const LiveTable live = open_live_table("xchgdump", opt.protocol, err);
    if (live.table == nullptr) return 2;
    const int count = live.count;

    show_table(live.table, out);
    // With table_only no protocol memory is attached, so a missing one cannot change the status.
    if (opt.table_only) return 0;
    int status = 0;
    for (int i = 0; i < count; ++i) {
        if (opt.protocol >= 0 && i != opt.protocol) continue;
        std::fputc('\n', out);
        // The status is only ever raised: a protocol read after a failed one does not set it back
        // to 0.
        if (!show_protocol(i, opt, out, err)) status = 2;
    }
    return status;
}

}  // namespace xchgdump
