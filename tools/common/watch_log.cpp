/*
 * Writes a change as one line of text and reads such a line back. Both directions share the order
 * time, protocol, span, kind, bytes, and the kind words appear once in kind_name and again in the
 * parser, so a change to either side must be made in both. The parser checks field by field, stops
 * at the first bad one and explains it in why.
 */
#include "watch_log.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "busxchg.h"
#include "text.h"

namespace tools {

const char *kind_name(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::kWrite: return "write";
    case ChangeKind::kTouch: return "touch";
    case ChangeKind::kTouchSet: return "touch=";
    case ChangeKind::kFallback: return "fallback";
    case ChangeKind::kSet: return "set";
    }
    return "?";
}

std::string format_change_head(const ChangeLine &line) {
    // 1766085998123456 splits into 1766085998 and 123456; the %06 padding keeps 42 microseconds as
    // 000042, which the parser needs, as it insists on six digits.
    int64_t sec = line.time_us / 1000000, usec = line.time_us % 1000000;
    std::string text = fmt("(%lld.%06lld) %d %d..%d %s", static_cast<long long>(sec), static_cast<long long>(usec),
                           line.protocol, line.first, line.last, kind_name(line.kind));
    if (line.kind == ChangeKind::kTouchSet) text += fmt("%d", line.touch);
    for (uint8_t b : line.bytes) text += fmt(" %02x", b);
    return text;
}

namespace {

// A whole decimal number from lo to hi.
bool number(const std::string &word, long long lo, long long hi, long long &value) {
    // Eighteen digits always fit in a long long, so strtoll below cannot overflow. Signs and
    // spaces fail the digit test.
    if (word.empty() || word.size() > 18) return false;
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = std::strtoll(word.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

bool hex_byte(const std::string &word, uint8_t &b) {
    if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1])))
        return false;
    b = static_cast<uint8_t>(std::strtoul(word.c_str(), nullptr, 16));
    return true;
}

}  // namespace

bool parse_change_line(const std::string &text, ChangeLine &line, std::string &why) {
    // Without a " | " find returns npos and substr keeps the whole text, so a bare head parses
    // too.
    std::string head = text.substr(0, text.find(" | "));
    std::istringstream in(head);
    std::string time, protocol, span, kind;
    if (!(in >> time >> protocol >> span >> kind)) {
        why = "not a line of the watch: (TIME) PROTOCOL FIRST..LAST KIND BYTES...";
        return false;
    }
    ChangeLine l;
    size_t dot = time.find('.');
    long long sec = 0, usec = 0;
    // The size test wants six digits between the dot and the closing parenthesis: "(12.000042)"
    // has size 11 and its dot at 3, and 11 - 3 - 2 = 6. Capping seconds at 2^40 keeps the product
    // with 1000000 below within 64 bits.
    if (time.size() < 4 || time.front() != '(' || time.back() != ')' || dot == std::string::npos ||
        !number(time.substr(1, dot - 1), 0, 1ll << 40, sec) || time.size() - dot - 2 != 6 ||
        !number(time.substr(dot + 1, 6), 0, 999999, usec)) {
        why = "bad time '" + time + "': (SECONDS.MICROSECONDS)";
        return false;
    }
    l.time_us = sec * 1000000 + usec;
    long long value = 0;
    if (!number(protocol, 0, BUSXCHG_MAX_PROTOCOLS - 1, value)) {
        why = "bad protocol '" + protocol + "': a number from 0 to 5";
        return false;
    }
    l.protocol = static_cast<int>(value);
    size_t dots = span.find("..");
    long long first = 0, last = -1;
    // first is the lower limit for last, so a span holds at least one byte and 5..3 is refused.
    if (dots == std::string::npos || !number(span.substr(0, dots), 0, BUSXCHG_OUT_MEM_SIZE - 1, first) ||
        !number(span.substr(dots + 2), first, BUSXCHG_OUT_MEM_SIZE - 1, last)) {
        why = "bad bytes '" + span + "': FIRST..LAST within 0..4095";
        return false;
    }
    l.first = static_cast<int>(first);
    l.last = static_cast<int>(last);
    if (kind == "write") {
        l.kind = ChangeKind::kWrite;
    } else if (kind == "touch") {
        l.kind = ChangeKind::kTouch;
    } else if (kind.rfind("touch=", 0) == 0 && number(kind.substr(6), 0, 255, value)) {
        l.kind = ChangeKind::kTouchSet;
        l.touch = static_cast<int>(value);
    } else if (kind == "fallback") {
        l.kind = ChangeKind::kFallback;
    } else if (kind == "set") {
        l.kind = ChangeKind::kSet;
    } else {
        why = "bad kind '" + kind + "': write, touch, touch=N, fallback or set";
        return false;
    }
    for (std::string word; in >> word;) {
        uint8_t b = 0;
        if (!hex_byte(word, b)) {
            why = "bad byte '" + word + "': two hex digits";
            return false;
        }
        // Tested before the push, so a long line cannot grow bytes past its span; too few values
        // are caught after the loop.
        if (l.bytes.size() == static_cast<size_t>(l.last - l.first + 1)) {
            why = fmt("more values than bytes %d..%d hold", l.first, l.last);
            return false;
        }
        l.bytes.push_back(b);
    }
    if (l.bytes.size() != static_cast<size_t>(l.last - l.first + 1)) {
        why = fmt("%zu bytes for bytes %d..%d", l.bytes.size(), l.first, l.last);
        return false;
    }
    // The caller's line is assigned only here, so a failed parse leaves it as it was.
    line = l;
    return true;
}

}  // namespace tools
