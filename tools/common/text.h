// Small text helpers shared by the dump and the checker.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tools {

// printf into a string of any length.
__attribute__((format(printf, 1, 2))) inline std::string fmt(const char *format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// "1 entry", "2 entries".
inline std::string count_of(long long n, const char *one, const char *many) {
    return fmt("%lld %s", n, n == 1 ? one : many);
}

}  // namespace tools
