// Little-endian fields of the range event, stored and loaded byte by byte so
// that the unaligned 32-bit fields are right on any host.
#pragma once

#include <cstdint>

namespace busxchg::wire {

inline void store_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_i32(uint8_t *p, int32_t v) { store_le32(p, static_cast<uint32_t>(v)); }
inline int32_t load_i32(const uint8_t *p) { return static_cast<int32_t>(load_le32(p)); }

}  // namespace busxchg::wire
