// Bit packing between the caller buffers of the bit operations and memory.
// Caller bit i is bit 7 - i % 8 of byte i / 8 (most significant first);
// memory bit b is bit b % 8 of byte b / 8 (least significant first).
// Both copies work a byte at a time: each caller byte is the bit reversal of
// the 8 memory bits it stands for.
#pragma once

#include <cstdint>

namespace busxchg::bits {

inline uint8_t reverse(uint8_t b) {
    unsigned v = b;
    v = ((v & 0xF0u) >> 4) | ((v & 0x0Fu) << 4);
    v = ((v & 0xCCu) >> 2) | ((v & 0x33u) << 2);
    v = ((v & 0xAAu) >> 1) | ((v & 0x55u) << 1);
    return static_cast<uint8_t>(v);
}

// Bytes that memory bits s .. s + count - 1 touch (s 0..7, count >= 0):
// none for a count of 0.
inline uint32_t mem_bytes(int s, int count) {
    if (count <= 0) return 0;
    return (static_cast<uint32_t>(s) + static_cast<uint32_t>(count) + 7u) / 8u;
}

// Copies caller bits 0 .. count - 1 into memory bits s .. s + count - 1
// (s 0..7, count >= 0).  mem holds mem_bytes(s, count) bytes, all 0
// beforehand; caller bits past count are ignored.
inline void caller_to_mem(const uint8_t *caller, int count, uint8_t *mem, int s) {
    const uint32_t n = static_cast<uint32_t>(count);
    const uint32_t last = mem_bytes(s, count);
    for (uint32_t k = 0; 8u * k < n; ++k) {
        unsigned r = reverse(caller[k]);
        const uint32_t left = n - 8u * k;
        if (left < 8u) r &= (1u << left) - 1u;
        mem[k] = static_cast<uint8_t>(mem[k] | ((r << s) & 0xFFu));
        if (s != 0 && k + 1 < last) mem[k + 1] = static_cast<uint8_t>(mem[k + 1] | (r >> (8 - s)));
    }
}

// Copies memory bits s .. s + count - 1 (s 0..7, count >= 0; mem holds
// mem_bytes(s, count) bytes) into caller bits 0 .. count - 1.  Writes the
// (count + 7) / 8 caller bytes whole, bits past count as 0.
inline void mem_to_caller(const uint8_t *mem, int s, int count, uint8_t *caller) {
    const uint32_t n = static_cast<uint32_t>(count);
    const uint32_t last = mem_bytes(s, count);
    for (uint32_t k = 0; 8u * k < n; ++k) {
        unsigned w = static_cast<unsigned>(mem[k]) >> s;
        if (s != 0 && k + 1 < last) w |= static_cast<unsigned>(mem[k + 1]) << (8 - s);
        const uint32_t left = n - 8u * k;
        if (left < 8u) w &= (1u << left) - 1u;
        caller[k] = reverse(static_cast<uint8_t>(w));
    }
}

}  // namespace busxchg::bits
