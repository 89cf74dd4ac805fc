/*
 * Works out how requests and exchange entries meet, in both directions. applying() collects the
 * entries that an input request reaches, and refusal() and describe() turn that list into message
 * text. sources() goes the other way, from output bytes back to the input that feeds them. Offsets
 * are computed in 64 bits, so that adding a length to a 32-bit offset cannot overflow.
 */
#include "mapping.h"

#include <algorithm>
#include <cstring>

#include "exchange/match.h"
#include "shm/table.h"

namespace tools {

namespace {

ProtoExchgEntry entry_at(const ProtoExchgTable &table, int i) {
    ProtoExchgEntry e;
    std::memcpy(&e, &table.entries[i], sizeof e);
    return e;
}

// The range is inclusive, so count must be at least 1: first 4 and count 1 give "4..4".
std::string span(int64_t first, int64_t count) {
    return std::to_string(first) + ".." + std::to_string(first + count - 1);
}

}  // namespace

std::vector<Applied> applying(const ProtoExchgTable &table, int src, int64_t offset, int64_t size) {
    std::vector<Applied> out;
    busxchg::EntryMatch m;
    for (int from = 0; busxchg::next_matching_entry(table, src, offset, size, from, m); from = m.index + 1)
        out.push_back({m.index, m.entry, m.count});
    return out;
}

std::string refusal(const std::vector<Applied> &applied, int src, int64_t offset, int64_t size) {
    if (applied.empty())
        return "no entry of the exchange table maps input byte " + std::to_string(offset) + " of protocol " +
               std::to_string(src);
    int64_t mapped = 0;
    // Each count is taken from the start of the request, so the longest one tells how far the
    // mapping reaches. With offset 2, size 3 and a count of 2, bytes 2..3 are mapped and 4..4 is
    // reported.
    for (const Applied &a : applied) mapped = std::max(mapped, a.count);
    if (mapped < size)
        return "input bytes " + span(offset + mapped, size - mapped) + " of protocol " + std::to_string(src) +
               " lie beyond every entry that the write at " + std::to_string(offset) + " reaches (they map " +
               span(offset, mapped) + ")";
    return {};
}

std::string describe(const Applied &a, int src, int64_t offset) {
    // The distance into the entry is the same on both sides: input 9 of an entry from 8 to 100 has
    // d = 1 and lands at output 101.
    int64_t d = offset - a.e.src_offset;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%x", static_cast<unsigned>(a.e.tag));
    return "entry " + std::to_string(a.entry) + " (tag " + tag + "): input " + span(offset, a.count) +
           " of protocol " + std::to_string(src) + " -> output " + span(a.e.dst_offset + d, a.count) +
           " of protocol " + std::to_string(a.e.dst_protocol);
}

// Each round looks for the first entry that holds byte b, takes as much as that entry covers, and
// goes on behind it. On false, out still holds the pieces found before the unmapped byte.
bool sources(const ProtoExchgTable &table, int dst, int first, int last, int only_src, std::vector<Source> &out,
             std::string &why) {
    int n = busxchg::entry_count(table), count = busxchg::protocol_count(table);
    for (int b = first; b <= last;) {
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            ProtoExchgEntry e = entry_at(table, i);
            if (e.dst_protocol != dst || e.dst_protocol >= count || e.src_protocol < 0 || e.src_protocol >= count)
                continue;
            if (only_src >= 0 && e.src_protocol != only_src) continue;
            int64_t lo = e.dst_offset, hi = static_cast<int64_t>(e.dst_offset) + e.length;
            if (b < lo || b >= hi) continue;
            int64_t end = std::min<int64_t>(hi - 1, last);
            // For an entry from input 8 to output 100 with length 2, b = 101 gives input 9.
            int64_t src_offset = static_cast<int64_t>(e.src_offset) + (b - lo);
            if (src_offset < 0 || src_offset > INT32_MAX) continue;
            out.push_back({e.src_protocol, static_cast<int>(src_offset), b, static_cast<int>(end)});
            b = static_cast<int>(end) + 1;
            found = true;
        }
        if (!found) {
            why = "output byte " + std::to_string(b) + " of protocol " + std::to_string(dst) + " is mapped by no entry" +
                  (only_src >= 0 ? " from protocol " + std::to_string(only_src) : std::string());
            return false;
        }
    }
    return true;
}

}  // namespace tools
