// _do_swap: reorders the bytes of 16-bit and 32-bit values in place.
#include "busxchg.h"

namespace {

// Type 1: AB -> BA; 2: ABCD -> CDAB; 3: ABCD -> DCBA.  Only whole groups.
void swap16(uint8_t *p, int count) {
    for (int i = 0; count - i >= 2; i += 2) {
        const uint8_t a = p[i];
        p[i] = p[i + 1];
        p[i + 1] = a;
    }
}

void swap_halves32(uint8_t *p, int count) {
    for (int i = 0; count - i >= 4; i += 4) {
        const uint8_t a = p[i], b = p[i + 1];
        p[i] = p[i + 2];
        p[i + 1] = p[i + 3];
        p[i + 2] = a;
        p[i + 3] = b;
    }
}

void reverse32(uint8_t *p, int count) {
    for (int i = 0; count - i >= 4; i += 4) {
        const uint8_t a = p[i], b = p[i + 1];
        p[i] = p[i + 3];
        p[i + 1] = p[i + 2];
        p[i + 2] = b;
        p[i + 3] = a;
    }
}

}  // namespace

extern "C" BUSXCHG_API int _do_swap(int type, void *bytes, int count) {
    auto *p = static_cast<uint8_t *>(bytes);
    if (p == nullptr || count <= 0) return 0;
    switch (type) {
    case 1: swap16(p, count); break;
    case 2: swap_halves32(p, count); break;
    case 3: reverse32(p, count); break;
    default: break;
    }
    return 0;
}
