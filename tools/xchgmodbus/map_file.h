// The map file of xchgmodbus: which Modbus addresses are served from which
// bytes of the protocol's memories.  Plain C++, no library: the server, its
// --check and the fuzzer share it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xchgmodbus {

// The four Modbus tables a block can serve.
enum class Kind { kHolding, kInput, kCoil, kDiscrete };

// What a read of an expired supervised block answers.
enum class Expired { kFallback, kException };

// The largest map file read, and the longest line, in bytes.
constexpr size_t kMaxMapBytes = size_t{1} << 20;
constexpr size_t kMaxMapLine = 4096;
// The longest supervision time-out, in ms (one hour).
constexpr long long kMaxTimeoutMs = 3600000;

struct Block {
    Kind kind = Kind::kHolding;
    int line = 0;            // where the block was defined
    uint32_t address = 0;    // first Modbus address, 0..65535
    uint32_t count = 0;      // addresses, 1..65536 - address
    uint32_t offset = 0;     // byte of the input (holding, coil) or output memory (input, discrete)
    uint32_t bit = 0;        // coil and discrete: bit of that byte where address maps, 0..7
    int timeout_ms = 0;      // input and discrete: supervision time-out, 0 for none
    Expired expired = Expired::kFallback;
    bool holding_read = false;      // input: also served by function 3
    std::vector<uint8_t> fallback;  // input, discrete: one byte for each byte of the block

    // Bytes of memory the block spans (registers: 2 each; bits: the bytes they touch).
    uint32_t first_byte() const { return offset; }
    uint32_t byte_count() const;
    // Bit of memory where address maps (coil and discrete).
    uint32_t first_bit() const { return offset * 8 + bit; }
};

struct MapError {
    long line;  // 0 for the file as a whole
    std::string text;
};

// Reads a whole map.  On success returns true and replaces blocks (sorted
// by kind, then address); otherwise returns false, leaves blocks as they
// were and lists every error found with its line.
bool parse_map(std::string_view text, std::vector<Block> &blocks, std::vector<MapError> &errors);

const char *kind_name(Kind kind);

}  // namespace xchgmodbus
