// Marking and sending when something is wrong: no memory for a queue node,
// a damaged range list, no connection to the destination.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "events_fixture.h"
#include "seams.h"

using namespace bxtest;
using namespace busxchg;

namespace {

constexpr uint32_t kHit = BUSXCHG_STATE_HIT;
constexpr uint32_t kWritten = BUSXCHG_STATE_WRITTEN;
constexpr uint32_t kChanged = BUSXCHG_STATE_CHANGED;
constexpr uint32_t kQueued = BUSXCHG_STATE_QUEUED;

void *no_memory(size_t) { return nullptr; }

TEST_F(Events, WithoutMemoryForANodeTheRangeIsNotReportedThisTime) {
    MemRange *r = add_range(0, 1, BUSXCHG_NOTIFY_ALWAYS);
    seams::alloc = no_memory;
    std::string out = capture_stdout([&] { write_byte(0, 1); });
    seams::reset();
    EXPECT_EQ(out,
              "error: CreateRangeInfoList, 1272. malloc fail.\r\n"
              "error: AddToUpdataRangeInfoList, 1384\r\n");
    EXPECT_EQ(r->state, kHit | kWritten | kChanged) << "marked, but bit 3 stays clear";
    EXPECT_EQ(queued_count(), 0);
    send();
    EXPECT_FALSE(connection_pending());

    write_byte(0, 2);  // memory again: the next write reports it
    send();
    receive(1);
    EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>{r->range_id});
}

std::string null_range_message(const void *node, const void *next) {
    char text[200];
    std::snprintf(text, sizeof text, "%s(%d) ERROR range_list=%p range=%p next=%p\n", "Update_RangeList",
                  1407, node, static_cast<void *>(nullptr), next);
    return text;
}

TEST_F(Events, ANodeWithoutARangeStopsTheWalkOfThatByteOnly) {
    MemRange *older = add_range(20, 1, BUSXCHG_NOTIFY_ALWAYS);
    add_range(20, 1, BUSXCHG_NOTIFY_ALWAYS);
    MemRange *neighbour = add_range(21, 1, BUSXCHG_NOTIFY_ALWAYS);
    RangeListNode *front = seg::node_at(mem, mem->out_ctl[20].range_list);
    RangeListNode *second = seg::node_at(mem, front->next);
    ASSERT_NE(second, nullptr);

    const uint32_t damaged[] = {0, 12345};  // null, and not a descriptor of the pool
    for (uint32_t link : damaged) {
        SCOPED_TRACE(link);
        front->range = link;
        std::string out = capture_stdout([&] {
            write_byte(20, static_cast<uint8_t>(link + 1));
            write_byte(21, static_cast<uint8_t>(link + 1));
        });
        EXPECT_EQ(out, null_range_message(front, second));
        EXPECT_EQ(older->state, 0u) << "the walk of byte 20 stopped";
        EXPECT_EQ(neighbour->state & kQueued, kQueued) << "byte 21 is still handled";
        send();
    }

    // The last node of a list shows a null next.
    RangeListNode *last = seg::node_at(mem, mem->out_ctl[21].range_list);
    last->range = 0;
    std::string out = capture_stdout([&] { write_byte(21, 9); });
    EXPECT_EQ(out, null_range_message(last, nullptr));
    EXPECT_NE(out.find("next=(nil)"), std::string::npos);
}

TEST_F(Events, ACyclicRangeListEndsAfterAsManyNodesAsThePoolHolds) {
    MemRange *r = add_range(30, 1, BUSXCHG_NOTIFY_ALWAYS);
    RangeListNode *node = seg::node_at(mem, mem->out_ctl[30].range_list);
    node->next = mem->out_ctl[30].range_list;  // points back at itself
    write_byte(30, 1);
    EXPECT_EQ(queued_count(), 1);
    EXPECT_EQ(r->state, kHit | kWritten | kChanged | kQueued);
}

// The queue serves every destination: what cannot be sent to this one is
// dropped, never left for another.
void fail_send() {
    NoNewDescriptors limit;  // intercom_cli_init cannot create its socket
    notify::send_queued(kDst, 0, 8);
}

TEST_F(Events, AFailedConnectionDropsTheQueuedRangesAndReturns) {
    MemRange *ranges[3];
    for (int i = 0; i < 3; ++i) ranges[i] = add_range(i, 1, BUSXCHG_NOTIFY_ALWAYS);
    for (int i = 0; i < 3; ++i) write_byte(i, 1);
    send();
    receive(1);
    for (int i = 0; i < 3; ++i) write_byte(i, 2);
    ASSERT_EQ(queued_count(), 3);

    std::string out = capture_stdout(fail_send);
    EXPECT_EQ(out,
              "error: intercom_cli_init, 1957\r\n"
              "error: SendRangeEvent, 1337 fd -1\r\n");
    EXPECT_EQ(queued_count(), 0);
    EXPECT_EQ(free_count(), 3);
    for (MemRange *r : ranges) EXPECT_EQ(r->state, kHit | kWritten | kChanged) << "only bit 3 is cleared";
    EXPECT_FALSE(connection_pending());

    // Nothing is stuck: the next writes queue and send them again.
    for (int i = 0; i < 3; ++i) write_byte(i, 3);
    EXPECT_EQ(queued_count(), 3);
    send();
    receive(2);
    EXPECT_EQ(ids_of(received().events[1]), (std::vector<int32_t>{2, 1, 0}));
}

// A first report that never went out leaves the range as not yet hit, so the
// next write, changing nothing, is reported as its first: in the modes that
// report nothing after the first write the range would otherwise stay
// unreported for good.
TEST_F(Events, AFirstReportLostToAFailedConnectionIsMadeByTheNextWrite) {
    static constexpr int kModes[] = {0, BUSXCHG_NOTIFY_CHANGED, BUSXCHG_NOTIFY_ALWAYS, 3, BUSXCHG_NOTIFY_PERIODIC};
    constexpr int kCount = static_cast<int>(std::size(kModes));
    MemRange *ranges[kCount];
    for (int i = 0; i < kCount; ++i) ranges[i] = add_range(i, 1, kModes[i]);
    for (int i = 0; i < kCount; ++i) write_byte(i, 1);
    capture_stdout(fail_send);
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(ranges[i]->state, kWritten | kChanged) << "mode " << kModes[i];

    for (int i = 0; i < kCount; ++i) write_byte(i, 1);
    send();
    receive(1);
    EXPECT_EQ(ids_of(received().events[0]), (std::vector<int32_t>{4, 3, 2, 1, 0}));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(ranges[i]->state, kHit) << "mode " << kModes[i];
}

}  // namespace
