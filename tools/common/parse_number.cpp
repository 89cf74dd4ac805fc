/*
 * Strips an optional minus and 0x prefix by hand, lets strtoull read the magnitude, then applies
 * the sign and the range.
 */
#include "parse_number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tools {

bool parse_number(const char *text, long long lo, long long hi, long long &value) {
    const char *p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    unsigned char first = static_cast<unsigned char>(*p);
    // strtoull itself would skip white space and take another sign, so a digit must stand here.
    if (base == 10 ? !std::isdigit(first) : !std::isxdigit(first)) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, base);
    if (errno != 0 || *end != '\0' || magnitude > (1ull << 40)) return false;
    long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v < lo || v > hi) return false;
    value = v;
    return true;
}

}  // namespace tools
