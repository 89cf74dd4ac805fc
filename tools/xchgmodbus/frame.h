// A Modbus TCP request checked against the map before anything of it is
// used: header, function, address, count, byte count and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "map_file.h"

namespace xchgmodbus {

constexpr size_t kMbapSize = 7;       // transaction, protocol, length, unit
constexpr size_t kMaxAduSize = 260;   // MBAP header and the longest PDU (253 bytes)

// Exception codes the server answers.
constexpr int kIllegalFunction = 1;
constexpr int kIllegalAddress = 2;
constexpr int kIllegalValue = 3;
constexpr int kServerFailure = 4;
constexpr int kTargetFailed = 0x0B;

// What the MBAP header says of a frame.  0: not yet known (fewer than 7
// bytes); -1: malformed (a protocol id other than 0, a length outside 2..254);
// otherwise the size of the whole frame.
long frame_size(const uint8_t *data, size_t have);

// The blocks a request's addresses fall in, in address order.
struct Piece {
    const Block *block;
    uint32_t first;  // index of the first address within the block
    uint32_t count;
    uint32_t address;  // Modbus address of the first
};

// The map's blocks by table, sorted, for lookups.
class MapIndex {
public:
    explicit MapIndex(const std::vector<Block> &blocks);
    // Splits addresses [address, address + count) into pieces of blocks of
    // the table; false when an address is in no block.
    bool cover(int table, uint32_t address, uint32_t count, std::vector<Piece> &pieces) const;

    // Tables: function 3 (holding and holding-read inputs), 4, 1/5/15, 2,
    // and the ones a client writes (holding only, coils).
    static constexpr int kReadHolding = 0, kReadInput = 1, kCoils = 2, kDiscrete = 3, kWriteHolding = 4;

private:
    std::vector<const Block *> tables_[5];
};

// A request that passed every check.
struct Request {
    uint8_t function = 0;
    std::vector<Piece> read;   // what the reply reads (functions 1..4, 23)
    std::vector<Piece> write;  // what it writes (5, 6, 15, 16, 23)
    uint32_t read_address = 0, read_count = 0;
    uint32_t write_address = 0, write_count = 0;
    const uint8_t *values = nullptr;  // the written values as on the wire
};

// Checks a whole frame of frame_size() bytes.  Returns 0 with request
// filled, an exception code, or -1 for a frame whose PDU is malformed (a
// length that does not fit its function's fields).
int check_request(const uint8_t *frame, size_t size, const MapIndex &map, Request &request);

}  // namespace xchgmodbus
