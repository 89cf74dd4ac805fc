// The delivery-health segment: created (or found) and set up by the loader
// beside the table and the protocol memories, with the same mode.  It is optional for
// every other process, so failing to set it up does not stop the loader.
#pragma once

#include <cstdio>

namespace xchgload {

// Zeroes the segment, which create_segments made or checked, and writes its
// header.  On failure prints one line on err and returns false.
bool set_up_health_segment(const char *prog, std::FILE *err);

}  // namespace xchgload
