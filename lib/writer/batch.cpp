// The out-of-line part of a batch: the message of a byte whose walk met a
// node without a range.
#include "writer/batch.h"

#include "base/messages.h"

namespace busxchg::notify {

void report_node_without_range(const RangeListNode *node, const RangeListNode *next) {
    msg::range_list_error(msg::kRangeListBroken, node, nullptr, next);
}

}  // namespace busxchg::notify
