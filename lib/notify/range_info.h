// The process-local update range info list: ranges queued for the next range
// event, newest first, and the free node list the sent nodes go back to.
// Nodes are allocated only when the free list is empty and never released.
#pragma once

#include <cstddef>

#include "busxchg.h"

namespace busxchg::notify {

struct RangeInfoNode {
    MemRange *range;
    RangeInfoNode *next;
    bool first;  // queued as the range's first report since registration
};

struct RangeInfoList {
    RangeInfoNode *queued;  // newest first
    RangeInfoNode *free;
};

// Whether this process has a range of protocol memory `protocol` queued.
// Queuing of modes 1 and 2 is decided here and not by the shared bit 3: that
// bit is also set by other writers, and stays set when a writer dies with
// its queue, which would silence the range for good.  The queue holds the
// ranges of one destination at a time, so Update_RangeList sets the mark
// and SendRangeEvent clears it under the same protocol index.
bool queued_here(int protocol, const MemRange *range);
void set_queued_here(int protocol, const MemRange *range, bool on);

extern RangeInfoList range_info;

// Heap allocation of one node; a seam so that tests can make it fail.
extern void *(*range_info_alloc)(size_t size);

// A new node with both fields null, or null with a message when no memory.
RangeInfoNode *CreateRangeInfoList();

// Queues range (sets its bit 3); first says that this is the range's first
// report.  Without memory for a node the range is not queued, its state stays
// as it was, and the result is false.
bool AddToUpdataRangeInfoList(MemRange *range, bool first = false);

// Takes the newest queued node off the list; null when empty.
RangeInfoNode *take_queued();

// Puts a node on the free node list, its range cleared.
void recycle(RangeInfoNode *node);

}  // namespace busxchg::notify
