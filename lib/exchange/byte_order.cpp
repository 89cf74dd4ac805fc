// _do_swap: reorders the bytes of 16-bit and 32-bit values in place.
#include <cstring>

#include "busxchg.h"

namespace {

// Reorders every whole group of N bytes: byte k of a group takes the byte
// that stood at from[k].  A tail shorter than a group stays as it is.
template <int N>
void reorder_groups(uint8_t *p, int count, const int (&from)[N]) {
    for (int i = 0; count - i >= N; i += N) {
        uint8_t group[N];
        for (int k = 0; k < N; ++k) group[k] = p[i + from[k]];
        std::memcpy(p + i, group, N);
    }
}

constexpr int kSwap16[] = {1, 0};              // AB -> BA
constexpr int kSwapHalves32[] = {2, 3, 0, 1};  // ABCD -> CDAB
constexpr int kSwap32[] = {3, 2, 1, 0};        // ABCD -> DCBA

}  // namespace

extern "C" BUSXCHG_API int _do_swap(int type, void *bytes, int count) {
    auto *p = static_cast<uint8_t *>(bytes);
    if (p == nullptr || count <= 0) return 0;
    switch (type) {
    case BUSXCHG_SWAP_16: reorder_groups(p, count, kSwap16); break;
    case BUSXCHG_SWAP_HALVES_32: reorder_groups(p, count, kSwapHalves32); break;
    case BUSXCHG_SWAP_32: reorder_groups(p, count, kSwap32); break;
    default: break;
    }
    return 0;
}
