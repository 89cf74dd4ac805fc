// xchgsend: writes input into the running system as one of its protocols,
// with exactly the calls a protocol process makes (inputMemWrite,
// inputMemWriteBit, inputMemTouch), so the exchange table routes it and the
// owners get their range events.  It attaches with protoMemAttach and never
// clears or registers anything.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "attach.h"
#include "busxchg.h"
#include "line_reader.h"
#include "mapping.h"
#include "options.h"
#include "parse_number.h"
#include "points.h"
#include "replay.h"
#include "ticker.h"
#include "write.h"

using namespace xchgsend;
using tools::parse_number;

namespace {

// Appends the bytes of all words, so "DE AD" and "DEAD" give the same two. A word of odd length
// fails, as a byte may not be split between words, and so does input without any byte. On failure,
// bytes may already hold part of the data.
bool parse_hex(const std::vector<std::string> &words, std::vector<uint8_t> &bytes) {
    for (const std::string &w : words) {
        if (w.empty() || w.size() % 2 != 0) return false;
        for (size_t i = 0; i < w.size(); i += 2) {
            // Both digits are tested first because strtoul would also accept a sign or leading
            // space, as in "+5".
            if (!std::isxdigit(static_cast<unsigned char>(w[i])) ||
                !std::isxdigit(static_cast<unsigned char>(w[i + 1])))
                return false;
            bytes.push_back(static_cast<uint8_t>(std::strtoul(w.substr(i, 2).c_str(), nullptr, 16)));
        }
    }
    return !bytes.empty();
}

// Little-endian step number in len bytes (bytes past 8 stay 0).
void counter_bytes(uint64_t step, std::vector<uint8_t> &bytes) {
    // Step 258 gives 2, 1, 0 in three bytes. The test i < 8 also avoids a shift by 64 bits or
    // more, which is undefined.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < 8 ? static_cast<uint8_t>(step >> (8 * i)) : 0;
}

// After writing: 3, naming them, when range events to a destination were lost.
int delivery_status() {
    int status = 0;
    for (int dst = 0; dst < BUSXCHG_MAX_PROTOCOLS; ++dst) {
        BusxchgDelivery d;
        // A destination whose record cannot be read is passed over like one without failures.
        if (busxchg_get_delivery(dst, &d) != 0 || d.connect_failures == 0) continue;
        std::fprintf(stderr,
                     "xchgsend: protocol %d could not be reached (%s): %llu range event%s lost; the data is in its "
                     "memory\n",
                     dst, std::strerror(d.last_errno), static_cast<unsigned long long>(d.connect_failures),
                     d.connect_failures == 1 ? "" : "s");
        status = 3;
    }
    return status;
}

// OFFSET HEXBYTES... as one write of protocol: 0, 1 refused, 2 unreachable.
int write_hex(const ProtoExchgTable *table, int protocol, const std::vector<std::string> &args, bool verbose,
              const std::string &where) {
    long long offset = 0;
    std::vector<uint8_t> data;
    // The iterator moves past OFFSET only if there is one, because the number of arguments is not
    // checked until the next statement.
    std::vector<std::string> hex(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (args.size() < 2 || !parse_number(args[0].c_str(), 0, INT32_MAX, offset))
        return refuse(where + "a write takes OFFSET (0 or more) and HEXBYTES");
    if (!parse_hex(hex, data) || data.size() > BUSXCHG_OUT_MEM_SIZE)
        return refuse(where + "bad HEXBYTES: two hex digits a byte, at most 4096 bytes");
    // The request is checked before attaching, so a refused write leaves this process unattached.
    if (!check_request(table, protocol, offset, static_cast<int64_t>(data.size()), verbose)) return 1;
    if (!attach_as(protocol)) return 2;
    return inputMemWrite(static_cast<int>(offset), static_cast<int>(data.size()), data.data()) == 0 ? 0 : 2;
}

// NAME=VALUE of an in point, encoded and written as its protocol: 0, 1
// refused (nothing written), 2 unreachable.
int write_point(const ProtoExchgTable *table, const points::File &file, const std::string &assignment, bool verbose,
                const std::string &where) {
    // Only the first '=' separates, so a value may itself contain one: "a=b=c" sets a to "b=c".
    size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) return refuse(where + "'" + assignment + "' is not NAME=VALUE");
    const std::string name = assignment.substr(0, eq);
    const points::Point *p = file.find(name);
    if (p == nullptr) return refuse(where + "no point " + name + " in the points file; nothing written");
    if (p->direction == points::Direction::out)
        return refuse(where + name + " is an out point: the exchange table writes it; nothing written");
    points::Value value;
    std::string why;
    std::vector<uint8_t> raw(static_cast<size_t>(p->size), 0);
    // Parsing and encoding both come before the attach, so a bad value is refused without touching
    // the system.
    if (!points::parse_value(*p, assignment.substr(eq + 1), value, why) || !points::encode(*p, value, raw.data(), why))
        return refuse(where + (why.rfind(name, 0) == 0 ? why : name + ": " + why) + "; nothing written");
    if (!check_request(table, p->protocol, p->offset, p->size, verbose)) return 1;
    if (!attach_as(p->protocol)) return 2;
    if (p->type == points::Type::boolean) {
        // The input byte exists only in the destinations: the bits beside
        // the point's are taken from the first one, so that they stay.
        std::vector<tools::Applied> applied = tools::applying(*table, p->protocol, p->offset, 1);
        const tools::Applied &a = applied.front();  // check_request found one
        // Moves the point's place from source to destination: for an entry from 100 to 300, a
        // point at 104 is read at 304.
        const int64_t at = a.e.dst_offset + (p->offset - a.e.src_offset);
        const uint8_t *dst = protoOutputMemGet(static_cast<unsigned>(a.e.dst_protocol));
        raw[0] = dst != nullptr && at >= 0 && at < BUSXCHG_OUT_MEM_SIZE ? dst[at] : 0;
        // The first encode worked on a zero byte and served to test the value; this one puts the
        // point's bit into the byte just read, beside its neighbours.
        points::encode(*p, value, raw.data(), why);
    }
    return inputMemWrite(static_cast<int>(p->offset), p->size, raw.data()) == 0 ? 0 : 2;
}

// Splits a line into words at white space.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // White space at the end of the line leaves i equal to start, which must not add an empty
        // word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The longest line --lines takes: a write of 4096 bytes in hexadecimal
// with room for spaces, or a point's value.
constexpr size_t kMaxWriteLine = 16384;

// Writes from standard input, one a line, until its end or a stop signal.
// A bad line is refused with its number and the rest go on; the status is
// the worst of them.
int write_lines(const ProtoExchgTable *table, int protocol, const points::File *file, bool verbose) {
    // Set up before the first read, so that a stop signal ends the loop through the reader and the
    // status so far is still returned.
    tools::catch_stop_signals();
    tools::LineReader reader(STDIN_FILENO, kMaxWriteLine);
    std::string line;
    int status = 0;
    // The number goes up for blank and comment lines too, because continue passes through the
    // increment; messages therefore match the lines of the input.
    for (long number = 1;; ++number) {
        tools::LineReader::Result r = reader.next(line);
        if (r == tools::LineReader::kEnd || r == tools::LineReader::kStopped) break;
        const std::string where = "-:" + std::to_string(number) + ": ";
        if (r == tools::LineReader::kFailed) {
            std::fprintf(stderr, "xchgsend: cannot read standard input: %s\n", std::strerror(reader.error()));
            return 2;
        }
        if (r == tools::LineReader::kTooLong) {
            status = std::max(status, refuse(where + "line longer than " + std::to_string(kMaxWriteLine) +
                                             " bytes; the rest of the input is not read"));
            break;
        }
        // Lines that end in CR LF would otherwise carry the CR into the value of a point.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        int s = 0;
        if (file != nullptr) {
            // Blanks at the end are cut so that they do not become part of the value. The search
            // cannot fail here, as the line is known to hold another character.
            size_t last = line.find_last_not_of(" \t");
            s = write_point(table, *file, line.substr(first, last - first + 1), verbose, where);
        } else {
            s = write_hex(table, protocol, words_of(line), verbose, where);
        }
        // Output to a pipe is buffered; flushing after each line lets a program that feeds the
        // input see the answer before it sends the next one.
        std::fflush(stdout);
        // An unreachable system ends the run at once, while a refused line only raises the final
        // status. Lines already written stay written.
        if (s == 2) return 2;
        status = std::max(status, s);
    }
    return status;
}

// Goes from the cheapest check to the dearest: options, the mode's arguments, the points file, the
// live table, and only then a write. The result is the exit status: 1 for a refused request, 2
// when the system cannot be reached. A status from parse_options of 0 or more ends the program
// there; a negative one means go on.
int run(int argc, char **argv) {
    Options o;
    int parsed = parse_options(argc, argv, o);
    if (parsed >= 0) return parsed;

    // Arguments of the mode, checked before the system is looked at.
    long long offset = 0, len = 0, touch_value = 0;
    std::string bit_text;
    if (o.bits) {
        if (o.args.size() != 2 || !parse_number(o.args[0].c_str(), 0, INT32_MAX, offset))
            return usage_error("--bits takes BITOFFSET (0 or more) and BITS");
        bit_text = o.args[1];
        if (bit_text.empty() || bit_text.find_first_not_of("01") != std::string::npos ||
            bit_text.size() > 8 * BUSXCHG_OUT_MEM_SIZE)
            return usage_error("bad bits '" + bit_text + "': 0s and 1s, at most 32768 of them");
    } else if (o.touch) {
        if (o.args.size() != 3 || !parse_number(o.args[0].c_str(), 0, INT32_MAX, offset) ||
            !parse_number(o.args[1].c_str(), 1, BUSXCHG_OUT_MEM_SIZE, len) ||
            !parse_number(o.args[2].c_str(), 0, 255, touch_value))
            return usage_error("--touch takes OFFSET (0 or more), LEN (1..4096) and TOUCH (0..255)");
    } else if (o.every != 0) {
        if (o.args.size() != 2 || !parse_number(o.args[0].c_str(), 0, INT32_MAX, offset) ||
            !parse_number(o.args[1].c_str(), 1, BUSXCHG_OUT_MEM_SIZE, len))
            return usage_error("--every takes OFFSET (0 or more) and LEN (1..4096)");
    } else if (o.replay_path == nullptr && o.points_path == nullptr && !o.lines) {
        // Parsed here only to report bad arguments as a usage error before the table is opened.
        // The result is dropped, and write_hex parses the same words again because it also serves
        // --lines.
        std::vector<uint8_t> data;
        std::vector<std::string> hex(o.args.begin() + (o.args.empty() ? 0 : 1), o.args.end());
        if (o.args.size() < 2 || !parse_number(o.args[0].c_str(), 0, INT32_MAX, offset))
            return usage_error("a write takes OFFSET (0 or more) and HEXBYTES");
        if (!parse_hex(hex, data) || data.size() > BUSXCHG_OUT_MEM_SIZE)
            return usage_error("bad HEXBYTES: two hex digits a byte, at most 4096 bytes");
    }
    points::File file;
    if (o.points_path != nullptr) {
        file = points::parse_file(o.points_path);
        // All errors of the points file are printed before giving up, so they can be mended in one
        // go.
        for (const points::Error &e : file.errors)
            std::fprintf(stderr, "xchgsend: %s:%d: %s\n", o.points_path, e.line, e.reason.c_str());
        if (!file.ok()) return 1;
    }

    // The live exchange table, mapped read-only for the checks.
    const tools::LiveTable live = tools::open_live_table("xchgsend", o.protocol, stderr);
    if (live.table == nullptr) return 2;
    const ProtoExchgTable *table = live.table;
    if (o.replay_path != nullptr) {
        tools::catch_stop_signals();
        return replay(table, live.count, o.replay_path, o.protocol, o.verbose);
    }
    // The pointer chooses the form of the lines: with a points file they are NAME=VALUE, with null
    // they are OFFSET HEXBYTES written as o.protocol.
    if (o.lines) return write_lines(table, o.protocol, o.points_path != nullptr ? &file : nullptr, o.verbose);
    if (o.points_path != nullptr) {
        int status = 0;
        for (const std::string &a : o.args) {
            int s = write_point(table, file, a, o.verbose, "");
            // Assignments before this one stay written; a refused one does not hold back those
            // after it.
            if (s == 2) return 2;
            status = std::max(status, s);
        }
        return status;
    }

    if (o.bits) {
        int64_t first_byte = offset / 8;
        // Counts the bytes touched, with the partial ones at both ends. Bit offset 13 with 6 bits
        // starts in byte 1 and gives (5 + 6 + 7) / 8 = 2 bytes, since bits 13 to 18 lie in bytes 1
        // and 2.
        int64_t bytes = (offset % 8 + static_cast<int64_t>(bit_text.size()) + 7) / 8;
        if (!check_request(table, o.protocol, first_byte, bytes, o.verbose)) return 1;
        // The bits are packed from the start of the buffer, the first in the highest position,
        // whatever the offset is: "101" becomes 0xA0. The offset goes to inputMemWriteBit
        // separately.
        std::vector<uint8_t> packed((bit_text.size() + 7) / 8, 0);
        for (size_t i = 0; i < bit_text.size(); ++i)
            if (bit_text[i] == '1') packed[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        if (!attach_as(o.protocol)) return 2;
        return inputMemWriteBit(static_cast<int>(offset), static_cast<int>(bit_text.size()), packed.data()) == 0 ? 0
                                                                                                                : 2;
    }
    if (o.touch) {
        if (!check_request(table, o.protocol, offset, len, o.verbose)) return 1;
        if (!attach_as(o.protocol)) return 2;
        return inputMemTouch(static_cast<int>(offset), static_cast<int>(len), static_cast<int>(touch_value)) == 0 ? 0
                                                                                                                  : 2;
    }
    if (o.every != 0) {
        tools::catch_stop_signals();  // before anything is said, so a stop is never lost
        if (!check_request(table, o.protocol, offset, len, o.verbose)) return 1;
        if (!attach_as(o.protocol)) return 2;
        // The same seed repeats the same sequence of bytes; random_device is asked only when no
        // seed was given.
        std::mt19937 gen(o.seed_given ? static_cast<uint32_t>(o.seed) : std::random_device{}());
        std::vector<uint8_t> bytes(static_cast<size_t>(len));
        // The first deadline is the present moment, so the first write does not wait for a whole
        // period.
        int64_t next = tools::monotonic_ns();
        // A negative count runs until a stop. Steps begin at 1, so the first counter written is 1,
        // not 0.
        for (long long step = 1; o.count < 0 || step <= o.count; ++step) {
            if (!sleep_until(next)) break;
            if (o.random)
                for (uint8_t &b : bytes) b = static_cast<uint8_t>(gen());
            else
                counter_bytes(static_cast<uint64_t>(step), bytes);
            inputMemWrite(static_cast<int>(offset), static_cast<int>(len), bytes.data());
            // Added to the last deadline rather than to the current time, so the time a write
            // takes does not add up over the steps. The period is in milliseconds: 250 adds
            // 250000000 ns.
            next += o.every * 1000000;
        }
        // A stop signal and a finished count both end here with 0, which lets main go on to look
        // for lost range events.
        return 0;
    }
    return write_hex(table, o.protocol, o.args, o.verbose, "");
}

}  // namespace

int main(int argc, char **argv) {
    const int status = run(argc, argv);
    // Lost events are looked for only after a run that returned 0, so a status of 1 or 2 is never
    // replaced by 3.
    return status != 0 ? status : delivery_status();
}
