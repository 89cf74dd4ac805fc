// Checking a Modbus TCP request against the map.
#include "frame.h"

#include <algorithm>

namespace xchgmodbus {

namespace {

// High byte first: 0x01 0xF4 gives 500. The 32-bit result lets address plus count be summed
// without wrapping at 65536.
uint32_t word_at(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

constexpr uint32_t kAddresses = 65536;

// Quantity first (3), then addresses (2), as the protocol orders them.
int check_span(const MapIndex &map, int table, uint32_t address, uint32_t count, uint32_t max_count,
               std::vector<Piece> &pieces) {
    if (count < 1 || count > max_count) return kIllegalValue;
    // Address 65535 with count 1 gives 65536 and may pass; with count 2 it gives 65537 and is
    // refused before the map is searched.
    if (address + count > kAddresses || !map.cover(table, address, count, pieces)) return kIllegalAddress;
    return 0;
}

}  // namespace

long frame_size(const uint8_t *data, size_t have) {
    if (have < kMbapSize) return 0;
    if (word_at(data + 2) != 0) return -1;
    const uint32_t length = word_at(data + 4);  // unit and PDU
    // The length covers at least the unit and the function code, and at most 254 bytes: 6 + 254 is
    // the 260 of kMaxAduSize.
    if (length < 2 || length > kMaxAduSize - 6) return -1;
    // The length field counts from the unit byte on, so the six bytes up to and including the
    // field are added: a length of 6 makes a frame of 12 bytes.
    return static_cast<long>(6 + length);
}

// The tables hold pointers into blocks, so that vector must outlive the index and must not be
// resized or reordered meanwhile.
MapIndex::MapIndex(const std::vector<Block> &blocks) {
    for (const Block &b : blocks) {
        switch (b.kind) {
        case Kind::kHolding:
            tables_[kReadHolding].push_back(&b);
            tables_[kWriteHolding].push_back(&b);
            break;
        case Kind::kInput:
            tables_[kReadInput].push_back(&b);
            // Goes into the read table but not into kWriteHolding, so a client that writes to such
            // an address gets kIllegalAddress.
            if (b.holding_read) tables_[kReadHolding].push_back(&b);
            break;
        case Kind::kCoil: tables_[kCoils].push_back(&b); break;
        case Kind::kDiscrete: tables_[kDiscrete].push_back(&b); break;
        }
    }
    for (auto &t : tables_)
        std::sort(t.begin(), t.end(), [](const Block *a, const Block *b) { return a->address < b->address; });
}

bool MapIndex::cover(int table, uint32_t address, uint32_t count, std::vector<Piece> &pieces) const {
    pieces.clear();
    const std::vector<const Block *> &t = tables_[table];
    // The last block starting at or before address.
    auto it = std::upper_bound(t.begin(), t.end(), address,
                               [](uint32_t a, const Block *b) { return a < b->address; });
    if (it == t.begin()) return false;
    --it;
    uint32_t next = address;
    const uint32_t end = address + count;
    while (next < end) {
        // A gap before the next block, or a first block that ends before the address, fails the
        // whole span. With blocks at 0..9 and 10..19, address 8 and count 5 give two pieces: index
        // 8 with 2 addresses, then index 0 with 3.
        if (it == t.end() || (*it)->address > next || (*it)->address + (*it)->count <= next) return false;
        const Block *b = *it;
        const uint32_t n = std::min(end, b->address + b->count) - next;
        pieces.push_back({b, next - b->address, n, next});
        next += n;
        ++it;
    }
    return true;
}

int check_request(const uint8_t *frame, size_t size, const MapIndex &map, Request &r) {
    if (size < kMbapSize + 1) return -1;
    const uint8_t *pdu = frame + kMbapSize;
    const size_t pdu_size = size - kMbapSize;
    r = Request();
    r.function = pdu[0];
    switch (r.function) {
    case 1: case 2: case 3: case 4: case 5: case 6: {
        if (pdu_size != 5) return -1;
        const uint32_t address = word_at(pdu + 1), value = word_at(pdu + 3);
        if (r.function <= 4) {
            static const int tables[] = {MapIndex::kCoils, MapIndex::kDiscrete, MapIndex::kReadHolding,
                                         MapIndex::kReadInput};
            const uint32_t max = r.function <= 2 ? 2000 : 125;
            r.read_address = address;
            r.read_count = value;
            return check_span(map, tables[r.function - 1], address, value, max, r.read);
        }
        // A coil is written as 0xFF00 for on or 0 for off; other values are refused before the
        // address is looked at.
        if (r.function == 5 && value != 0xFF00 && value != 0) return kIllegalValue;
        r.write_address = address;
        r.write_count = 1;
        r.values = pdu + 3;
        return check_span(map, r.function == 5 ? MapIndex::kCoils : MapIndex::kWriteHolding, address, 1, 1, r.write);
    }
    case 15: case 16: {
        // The size test comes first because pdu[5], the byte count, exists only from 6 bytes on.
        if (pdu_size < 6 || pdu_size != 6u + pdu[5]) return -1;
        const uint32_t address = word_at(pdu + 1), count = word_at(pdu + 3), bytes = pdu[5];
        const bool coils = r.function == 15;
        // Ten coils need (10 + 7) / 8 = 2 bytes, ten registers 20. The quantity is settled here,
        // so check_span below gets count as its own maximum.
        if (count < 1 || count > (coils ? 1968u : 123u) || bytes != (coils ? (count + 7) / 8 : 2 * count))
            return kIllegalValue;
        r.write_address = address;
        r.write_count = count;
        // Points into the frame, so the frame's buffer must stay unchanged for as long as the
        // request is in use.
        r.values = pdu + 6;
        return check_span(map, coils ? MapIndex::kCoils : MapIndex::kWriteHolding, address, count, count, r.write);
    }
    case 23: {
        if (pdu_size < 10 || pdu_size != 10u + pdu[9]) return -1;
        r.read_address = word_at(pdu + 1);
        r.read_count = word_at(pdu + 3);
        r.write_address = word_at(pdu + 5);
        r.write_count = word_at(pdu + 7);
        if (r.read_count < 1 || r.read_count > 125 || r.write_count < 1 || r.write_count > 121 ||
            pdu[9] != 2 * r.write_count)
            return kIllegalValue;
        r.values = pdu + 10;
        // The write span is checked first, so its exception is the one returned when both spans
        // are bad; 0 needs both to fit.
        if (int rc = check_span(map, MapIndex::kWriteHolding, r.write_address, r.write_count, 121, r.write)) return rc;
        return check_span(map, MapIndex::kReadHolding, r.read_address, r.read_count, 125, r.read);
    }
    default:
        return kIllegalFunction;
    }
}

}  // namespace xchgmodbus
