// Reading the map file: one block a line, every error with its line number,
// nothing kept unless the whole file is sound.
#include "map_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "busxchg.h"

namespace xchgmodbus {

namespace {

constexpr uint32_t kAddresses = 65536;
constexpr uint32_t kMemBits = BUSXCHG_OUT_MEM_SIZE * 8;

// The words are views into line, so they are valid only while the text behind it lives. Runs of
// blanks give no empty words, and a blank line gives an empty vector.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A decimal or 0x-hexadecimal number from 0 to hi.
bool number(std::string_view word, long long hi, long long &value) {
    // A bare "0x" is too short for the prefix test below, stays decimal and is rejected at the x.
    int base = 10;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    }
    // Twelve digits bound the value below 16^12 = 2^48, so the loop cannot overflow a long long
    // and the comparison with hi can wait until the end. Leading zeros count towards the twelve.
    if (word.empty() || word.size() > 12) return false;
    long long v = 0;
    for (char c : word) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return false;
        v = v * base + d;
    }
    // value is written only on success, so a caller's variable keeps its old content after a
    // failure.
    if (v > hi) return false;
    value = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes a word from the map fit to quote in an error message: bytes that do not print become '?',
// and after 40 characters it is cut and marked with dots.
std::string printable(std::string_view word) {
    std::string out;
    for (char c : word.substr(0, 40)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (word.size() > 40) out += "...";
    return out;
}

// Every argument arrives as long long, so fmt may use only %lld; arguments beyond those it names
// are ignored. The text is cut at 159 characters.
std::string format(const char *fmt, long long a, long long b = 0, long long c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

// Collects the errors of one line into the shared list and remembers whether this line had any,
// which the list alone cannot tell once earlier lines have failed.
class LineReader {
public:
    LineReader(long line, std::vector<MapError> &errors) : line_(line), errors_(errors) {}
    void error(std::string text) {
        errors_.push_back({line_, std::move(text)});
        ok_ = false;
    }
    bool ok() const { return ok_; }

    bool field(std::string_view word, const char *name, long long hi, long long &value) {
        if (number(word, hi, value)) return true;
        error(std::string(name) + " '" + printable(word) + "' is not a number from 0 to " + std::to_string(hi));
        return false;
    }

private:
    long line_;
    std::vector<MapError> &errors_;
    bool ok_ = true;
};

// The options after the fixed fields of input and discrete blocks.
void read_options(const std::vector<std::string_view> &words, size_t first, Block &b, LineReader &r) {
    bool seen_timeout = false, seen_fallback = false, seen_expired = false, seen_read = false;
    std::string_view fallback;
    for (size_t i = first; i < words.size(); ++i) {
        std::string_view w = words[i];
        size_t eq = w.find('=');
        // Without '=' the whole word becomes the name and the value is empty; the test for npos
        // below rejects it even when the name is known.
        std::string_view name = w.substr(0, eq), value = eq == w.npos ? std::string_view() : w.substr(eq + 1);
        // Stays null when the name is not an option of this kind of block. On a discrete block
        // that includes holding-read, which only input blocks take.
        bool *seen = nullptr;
        if (name == "timeout") seen = &seen_timeout;
        else if (name == "fallback") seen = &seen_fallback;
        else if (name == "expired") seen = &seen_expired;
        else if (name == "holding-read" && b.kind == Kind::kInput) seen = &seen_read;
        if (seen == nullptr || eq == w.npos) {
            r.error("unknown option '" + printable(w) + "' for a " + kind_name(b.kind) + " block");
            continue;
        }
        // A repeated option is an error even when both values agree.
        if (*seen) {
            r.error("option " + std::string(name) + " given twice");
            continue;
        }
        *seen = true;
        if (name == "timeout") {
            long long ms = 0;
            if (number(value, kMaxTimeoutMs, ms))
                b.timeout_ms = static_cast<int>(ms);
            else
                r.error("timeout '" + printable(value) + "' is not a number of ms from 0 to " +
                        std::to_string(kMaxTimeoutMs));
        } else if (name == "expired") {
            if (value == "fallback") b.expired = Expired::kFallback;
            else if (value == "exception") b.expired = Expired::kException;
            else r.error("expired '" + printable(value) + "' is neither fallback nor exception");
        } else if (name == "holding-read") {
            if (value == "yes") b.holding_read = true;
            else if (value == "no") b.holding_read = false;
            else r.error("holding-read '" + printable(value) + "' is neither yes nor no");
        } else {
            fallback = value;
        }
    }
    if (!r.ok()) return;
    // Tests the value, not whether the option was given, so timeout=0 together with a fallback is
    // refused as well.
    if ((seen_fallback || seen_expired) && b.timeout_ms == 0) {
        r.error(std::string(seen_fallback ? "fallback" : "expired") + " without a timeout: the block is not supervised");
        return;
    }
    // The fallback, one byte for each byte of the block.
    b.fallback.assign(b.byte_count(), 0);
    // Without the option the fallback stays at the zeros just assigned.
    if (!seen_fallback) return;
    if (b.kind == Kind::kDiscrete) {
        if (fallback != "0" && fallback != "1") {
            r.error("fallback '" + printable(fallback) + "' of a discrete block is neither 0 nor 1");
            return;
        }
        if (fallback == "1")
            for (uint32_t i = 0; i < b.count; ++i) {
                // Counts from the block's first byte. With BIT 6 and a count of 4, bits 6 and 7 of
                // byte 0 and bits 0 and 1 of byte 1 are set, giving 0xC0 and 0x03; bits outside
                // the block stay 0.
                uint32_t bit = b.bit + i;
                b.fallback[bit / 8] = static_cast<uint8_t>(b.fallback[bit / 8] | (1u << (bit % 8)));
            }
        return;
    }
    // Registers: one value (1 to 4 hex digits) for every register, or 4 hex
    // digits for each register in turn.
    bool all_hex = !fallback.empty() &&
                   std::all_of(fallback.begin(), fallback.end(), [](char c) { return hex_digit(c) >= 0; });
    // Short values are filled up with zeros on the left: "1A2" stores 0x01 0xA2 for each register,
    // high byte first. For a block of one register, four digits mean the same in either form.
    if (all_hex && fallback.size() <= 4) {
        unsigned v = 0;
        for (char c : fallback) v = v * 16 + static_cast<unsigned>(hex_digit(c));
        for (uint32_t i = 0; i < b.count; ++i) {
            b.fallback[2 * i] = static_cast<uint8_t>(v >> 8);
            b.fallback[2 * i + 1] = static_cast<uint8_t>(v);
        }
    } else if (all_hex && fallback.size() == 4 * static_cast<size_t>(b.count)) {
        // Two digits make one byte, in the order written: with a count of 2, "12345678" gives 0x12
        // 0x34 0x56 0x78. The length test above guarantees two digits for each byte of the
        // fallback.
        for (size_t i = 0; i < b.fallback.size(); ++i)
            b.fallback[i] = static_cast<uint8_t>(hex_digit(fallback[2 * i]) * 16 + hex_digit(fallback[2 * i + 1]));
    } else {
        r.error("fallback '" + printable(fallback) + "' is neither one register value (1 to 4 hex digits) nor " +
                std::to_string(4 * static_cast<unsigned long long>(b.count)) + " hex digits, 4 for each register");
    }
}

// One line that is not blank or a comment.
bool read_block(const std::vector<std::string_view> &words, long line, Block &b, std::vector<MapError> &errors) {
    LineReader r(line, errors);
    std::string_view kw = words[0];
    if (kw == "holding") b.kind = Kind::kHolding;
    else if (kw == "input") b.kind = Kind::kInput;
    else if (kw == "coil") b.kind = Kind::kCoil;
    else if (kw == "discrete") b.kind = Kind::kDiscrete;
    else {
        r.error("unknown block '" + printable(kw) + "' (holding, input, coil or discrete)");
        return false;
    }
    b.line = static_cast<int>(line);
    const bool bits = b.kind == Kind::kCoil || b.kind == Kind::kDiscrete;
    // The keyword and its numbers: coil and discrete blocks have a BIT after the OFFSET, so they
    // need five words instead of four.
    const size_t fixed = bits ? 5 : 4;
    const bool options = b.kind == Kind::kInput || b.kind == Kind::kDiscrete;
    if (words.size() < fixed || (!options && words.size() > fixed)) {
        r.error(std::string(kind_name(b.kind)) + " takes ADDRESS COUNT OFFSET" + (bits ? " BIT" : "") +
                (options ? " [OPTION=VALUE...]" : "") + ", not " + std::to_string(words.size() - 1) +
                (words.size() == 2 ? " word" : " words"));
        return false;
    }
    long long address = 0, count = 0, offset = 0, bit = 0;
    bool fields = r.field(words[1], "ADDRESS", kAddresses - 1, address);
    // The call stands before && so that it is made even after an earlier field failed, and each
    // bad number on the line gets its own error.
    fields = r.field(words[2], "COUNT", kAddresses, count) && fields;
    fields = r.field(words[3], "OFFSET", BUSXCHG_OUT_MEM_SIZE - 1, offset) && fields;
    if (bits) fields = r.field(words[4], "BIT", 7, bit) && fields;
    if (!fields) return false;
    if (count == 0) {
        r.error("COUNT is 0: a block serves at least one address");
        return false;
    }
    // Address 65535 with count 1 adds up to 65536 and fits; count 2 does not. The sum is taken in
    // long long, before the values are narrowed.
    if (address + count > kAddresses) {
        r.error(format("addresses %lld..%lld pass the last Modbus address 65535", address, address + count - 1));
        return false;
    }
    b.address = static_cast<uint32_t>(address);
    b.count = static_cast<uint32_t>(count);
    b.offset = static_cast<uint32_t>(offset);
    b.bit = static_cast<uint32_t>(bit);
    // Registers take two bytes each, so in a memory of 4096 bytes, offset 4094 has room for one
    // register and not for two. The field limits above keep these 32-bit sums far from wrapping.
    if (bits ? b.first_bit() + b.count > kMemBits : b.offset + 2 * b.count > BUSXCHG_OUT_MEM_SIZE) {
        r.error(bits ? format("bits %lld..%lld pass the end of the 4096-byte memory", b.first_bit(),
                              static_cast<long long>(b.first_bit()) + count - 1)
                     : format("bytes %lld..%lld pass the end of the 4096-byte memory", offset, offset + 2 * count - 1));
        return false;
    }
    // Comes last because the fallback is sized from the kind, count and bit stored above, and the
    // size check has already bounded that allocation.
    if (options) read_options(words, fixed, b, r);
    return r.ok();
}

// The address space a block takes: functions 3/6/16/23, 4, 1/5/15 and 2.
int space_of(const Block &b) {
    switch (b.kind) {
    case Kind::kHolding: return 0;
    case Kind::kInput: return 1;
    case Kind::kCoil: return 2;
    case Kind::kDiscrete: return 3;
    }
    return 0;
}

const char *space_name(int space) {
    static const char *const names[] = {"holding register", "input register", "coil", "discrete input"};
    return names[space];
}

// Two blocks may not serve one address of a table, and the memory a client
// writes or a supervised block reads may not be shared.
void check_overlaps(const std::vector<Block> &blocks, std::vector<MapError> &errors) {
    struct Span {
        uint64_t first, last;  // inclusive
        const Block *block;
    };
    // Finds overlaps in one pass over spans sorted by their first unit. The spans are taken by
    // value, so the sort leaves the caller's list in its order.
    auto report = [&errors](std::vector<Span> spans, const char *what) {
        std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
            return a.first != b.first ? a.first < b.first : a.block->line < b.block->line;
        });
        // Comparing with the direct predecessor would miss overlaps: of 0..99, 10..19 and 50..59,
        // the third is clear of the second but lies within the first.
        const Span *reach = nullptr;  // the span reaching furthest so far
        for (const Span &s : spans) {
            if (reach != nullptr && s.first <= reach->last) {
                // The error goes to the block that stands later in the file, whichever of the two
                // has the lower address.
                const Span &later = s.block->line > reach->block->line ? s : *reach;
                const Span &earlier = &later == &s ? *reach : s;
                errors.push_back({later.block->line, std::string(what) + " " + std::to_string(std::max(s.first, reach->first)) +
                                                         " is served by line " + std::to_string(earlier.block->line) +
                                                         " already"});
            }
            if (reach == nullptr || s.last > reach->last) reach = &s;
        }
    };
    for (int space = 0; space < 4; ++space) {
        std::vector<Span> spans;
        for (const Block &b : blocks) {
            // An input block with holding-read is in two spaces: its own, and that of the holding
            // registers, where it must not meet a holding block either.
            bool in_space = space_of(b) == space || (space == 0 && b.kind == Kind::kInput && b.holding_read);
            if (in_space) spans.push_back({b.address, uint64_t{b.address} + b.count - 1, &b});
        }
        report(spans, (std::string(space_name(space)) + " address").c_str());
    }
    // Input memory a client writes: registers in bytes, coils in bits, and
    // no byte holds both.
    std::vector<Span> holding, coils;
    for (const Block &b : blocks) {
        // Spans of registers count bytes and spans of coils count bits, so the two lists are
        // checked apart first and compared with each other by byte below.
        if (b.kind == Kind::kHolding) holding.push_back({b.offset, b.offset + 2ull * b.count - 1, &b});
        if (b.kind == Kind::kCoil) coils.push_back({b.first_bit(), uint64_t{b.first_bit()} + b.count - 1, &b});
    }
    report(holding, "input memory byte");
    report(coils, "input memory bit");
    // Records for each byte the register block on it. Coil spans are then brought from bits to
    // bytes: bits 12..17 touch bytes 1 and 2.
    std::vector<const Block *> register_byte(BUSXCHG_OUT_MEM_SIZE, nullptr);
    for (const Span &s : holding)
        for (uint64_t n = s.first; n <= s.last; ++n) register_byte[n] = s.block;
    for (const Span &s : coils)
        for (uint64_t n = s.first / 8; n <= s.last / 8; ++n)
            if (const Block *h = register_byte[n]) {
                const Block *later = s.block->line > h->line ? s.block : h;
                const Block *earlier = later == s.block ? h : s.block;
                errors.push_back({later->line, "input memory byte " + std::to_string(n) +
                                                   " holds registers and coils (line " +
                                                   std::to_string(earlier->line) + ")"});
                // One error for a coil block is enough; its further shared bytes are not listed.
                break;
            }
    // A supervised byte of the output memory belongs to one block only: its
    // time-out and fallback are that block's.
    std::vector<const Block *> supervised(BUSXCHG_OUT_MEM_SIZE, nullptr), reader(BUSXCHG_OUT_MEM_SIZE, nullptr);
    std::vector<char> reported(blocks.size(), 0);
    for (const Block &b : blocks) {
        if (b.kind != Kind::kInput && b.kind != Kind::kDiscrete) continue;
        for (uint32_t n = b.first_byte(); n < b.first_byte() + b.byte_count(); ++n) {
            // A supervised block conflicts with whichever block read the byte before it, an
            // unsupervised one only with a supervised block. Two unsupervised blocks may therefore
            // read the same byte.
            const Block *other = supervised[n] != nullptr ? supervised[n] : (b.timeout_ms != 0 ? reader[n] : nullptr);
            if (other != nullptr) {
                const Block *later = b.line > other->line ? &b : other;
                const Block *earlier = later == &b ? other : &b;
                // Limits this to one error for each later block, not one for each shared byte. The
                // index comes from the pointer's distance to the start of blocks, so both pointers
                // must point into that vector.
                if (!reported[static_cast<size_t>(later - blocks.data())]) {
                    reported[static_cast<size_t>(later - blocks.data())] = 1;
                    errors.push_back({later->line, "output memory byte " + std::to_string(n) + " is read by line " +
                                                       std::to_string(earlier->line) +
                                                       " as well, and a supervised byte belongs to one block"});
                }
            }
            if (reader[n] == nullptr) reader[n] = &b;
            if (b.timeout_ms != 0) supervised[n] = &b;
        }
    }
}

}  // namespace

// For bits the offset within the first byte counts too: BIT 6 with a count of 4 gives (6 + 4 + 7)
// / 8 = 2 bytes, although four bits alone would fit in one.
uint32_t Block::byte_count() const {
    if (kind == Kind::kCoil || kind == Kind::kDiscrete) return (bit + count + 7) / 8;
    return 2 * count;
}

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::kHolding: return "holding";
    case Kind::kInput: return "input";
    case Kind::kCoil: return "coil";
    case Kind::kDiscrete: return "discrete";
    }
    return "?";
}

// Reads the lines one by one into a list of its own, then checks the blocks against each other,
// and hands the list over only when no error was added.
bool parse_map(std::string_view text, std::vector<Block> &blocks, std::vector<MapError> &errors) {
    // The caller's list may already hold errors, so success is judged by whether it grew, not by
    // whether it is empty.
    const size_t errors_before = errors.size();
    if (text.size() > kMaxMapBytes) {
        errors.push_back({0, "the map is longer than " + std::to_string(kMaxMapBytes) + " bytes"});
        return false;
    }
    std::vector<Block> found;
    long line = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline; pos then ends up one past the text and the loop
        // stops.
        if (end == text.npos) end = text.size();
        std::string_view content = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before the tests that skip a line, so later errors still carry the right line
        // number.
        ++line;
        // Done before the length test, so the \r of a CRLF line end does not count towards the
        // limit.
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        if (content.size() > kMaxMapLine) {
            errors.push_back({line, "line longer than " + std::to_string(kMaxMapLine) + " bytes"});
            continue;
        }
        if (content.find('\0') != content.npos) {
            errors.push_back({line, "a NUL byte in the line"});
            continue;
        }
        size_t hash = content.find('#');
        // Comments are cut after the length and NUL tests, so those two apply to the text of a
        // comment as well.
        if (hash != content.npos) content = content.substr(0, hash);
        std::vector<std::string_view> words = words_of(content);
        if (words.empty()) continue;
        Block b;
        if (read_block(words, line, b, errors)) found.push_back(std::move(b));
    }
    // The checks across blocks run only when each line was sound; a block dropped for an error
    // would make their results incomplete.
    if (errors.size() == errors_before) {
        if (found.empty()) errors.push_back({0, "the map has no block"});
        else check_overlaps(found, errors);
        // Each input and discrete block is a range of the protocol's output
        // memory, each of its bytes a link of the range pool.
        long long ranges = 0, links = 0;
        for (const Block &b : found)
            if (b.kind == Kind::kInput || b.kind == Kind::kDiscrete) {
                ++ranges;
                // Bytes are added up block by block, so a byte that two unsupervised blocks read
                // counts twice.
                links += b.byte_count();
            }
        if (ranges > BUSXCHG_MAX_RANGES)
            errors.push_back({0, format("%lld input and discrete blocks, more than the %lld ranges a protocol has",
                                        ranges, BUSXCHG_MAX_RANGES)});
        if (links > BUSXCHG_MAX_NODES)
            errors.push_back({0, format("input and discrete blocks span %lld bytes in all, more than the %lld a "
                                        "protocol's ranges can link", links, BUSXCHG_MAX_NODES)});
    }
    if (errors.size() != errors_before) return false;
    // Must come after check_overlaps, which works with pointers into found and takes the block
    // positions as fixed. The result is grouped by table, with ascending addresses in each.
    std::stable_sort(found.begin(), found.end(), [](const Block &a, const Block &b) {
        return space_of(a) != space_of(b) ? space_of(a) < space_of(b) : a.address < b.address;
    });
    // The only place where blocks is assigned, so after a failure the caller still has its earlier
    // content.
    blocks = std::move(found);
    return true;
}

}  // namespace xchgmodbus
