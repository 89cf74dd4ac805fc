// Feeds arbitrary bytes to xchgmodbus's map reader, and every request frame
// it can make of them to the request check against the map it read (or a
// fixed one).  The input is an exact-size heap copy, so AddressSanitizer
// sees any read past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "frame.h"
#include "map_file.h"

using namespace xchgmodbus;

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_modbus_map: %s\n", what);
        std::abort();
    }
}

const char kFixedMap[] =
    "holding 0 10 0\ninput 0 10 0 timeout=100 fallback=8000\ninput 100 2 20 holding-read=yes\n"
    "coil 0 8 32 1\ndiscrete 5 20 40 3 timeout=5 fallback=1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *copy = static_cast<char *>(std::malloc(size > 0 ? size : 1));
    check(copy != nullptr, "out of memory");
    std::memcpy(copy, data, size);

    std::vector<Block> blocks;
    std::vector<MapError> errors;
    const bool ok = parse_map(std::string_view(copy, size), blocks, errors);
    check(ok == errors.empty(), "result and errors disagree");
    check(ok || blocks.empty(), "a refused map left blocks");
    for (const Block &b : blocks) {
        check(b.count >= 1 && b.address + b.count <= 65536, "a block past the addresses");
        check(b.first_byte() + b.byte_count() <= 4096, "a block past the memory");
        check(b.fallback.empty() || b.fallback.size() == b.byte_count(), "a fallback of the wrong size");
    }
    if (!ok) {
        std::vector<MapError> none;
        check(parse_map(kFixedMap, blocks, none), "the fixed map");
    }

    // The input as a request frame: only a frame the header accepts, cut to
    // the size it announces.
    const MapIndex index(blocks);
    const long frame = frame_size(reinterpret_cast<const uint8_t *>(copy), size);
    if (frame > 0 && static_cast<size_t>(frame) <= size) {
        uint8_t *exact = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(frame)));
        check(exact != nullptr, "out of memory");
        std::memcpy(exact, copy, static_cast<size_t>(frame));
        Request r;
        const int rc = check_request(exact, static_cast<size_t>(frame), index, r);
        if (rc == 0) {
            uint32_t written = 0;
            for (const Piece &p : r.write) {
                check(p.first + p.count <= p.block->count, "a piece past its block");
                written += p.count;
            }
            check(written == r.write_count || r.write.empty(), "pieces that do not cover the write");
        }
        std::free(exact);
    }
    std::free(copy);
    return 0;
}
