// Runs the built xchgdump with the given arguments.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace bxtest {

inline std::string xchgdump_path() { return XCHGDUMP_PATH; }

inline RunResult xchgdump(std::vector<std::string> args) {
    args.insert(args.begin(), xchgdump_path());
    return run_program(args);
}

// A copy of a whole segment, to show that the tool changed nothing in it.
class SegmentCopy {
public:
    SegmentCopy(const void *seg, size_t size)
        : seg_(static_cast<const uint8_t *>(seg)), copy_(seg_, seg_ + size) {}
    // Offset of the first byte that differs, or -1.
    long first_change() const {
        for (size_t i = 0; i < copy_.size(); ++i)
            if (seg_[i] != copy_[i]) return static_cast<long>(i);
        return -1;
    }

private:
    const uint8_t *seg_;
    std::vector<uint8_t> copy_;
};

}  // namespace bxtest
