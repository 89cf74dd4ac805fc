// Marking and range events driven through real registrations: this process
// owns protocol kDst, registers its ranges there, runs its server, and plays
// the writer with a notification batch the way input propagation does.  Built into the internal test program only.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "writer/batch.h"
#include "writer/update_queue.h"
#include "notify_fixture.h"
#include "shm/segment.h"

namespace bxtest {

constexpr int kDst = 1;

inline std::vector<int32_t> ids_of(const IntercomRangeEvent &ev) {
    return std::vector<int32_t>(ev.range_ids, ev.range_ids + ev.range_count);
}

inline int queued_count() {
    int n = 0;
    for (auto *node = busxchg::notify::update_queue.queued; node != nullptr; node = node->next) ++n;
    return n;
}

inline int free_count() {
    int n = 0;
    for (auto *node = busxchg::notify::update_queue.free; node != nullptr; node = node->next) ++n;
    return n;
}

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        received().clear();
        system_up(2);
        ASSERT_EQ(protoMemInit(kDst), 0);
        ASSERT_EQ(intercom_svr_init(kDst, record_event), 0);
        mem = mem_of(kDst);
        ASSERT_NE(mem, nullptr);
        batch = busxchg::notify::Batch(kDst, mem);
    }

    // An output range of this process's (the destination's) memory.
    MemRange *add_range(int start, int len, int mode, int key = 1) {
        MemRange *next_free = busxchg::seg::range_at(mem, mem->free_range_head);
        EXPECT_EQ(register_mem_out(key, start, len, mode, nullptr, 0, 0, 0), 0);
        return next_free;  // registration takes the first free descriptor
    }

    // What input propagation does for one destination byte.
    void write_byte(int n, uint8_t value, int32_t now = 0) {
        bool changed = mem->output_mem[n] != value;
        if (changed) mem->output_mem[n] = value;
        batch.mark_byte(&mem->out_ctl[n], changed, now);
    }

    void write_bytes(int n, const std::vector<uint8_t> &values, int32_t now = 0) {
        for (size_t i = 0; i < values.size(); ++i) write_byte(n + static_cast<int>(i), values[i], now);
    }

    void send(int32_t bit_offset = 0, int32_t bit_size = 8) {
        batch.send(bit_offset, bit_size);
        batch = busxchg::notify::Batch(kDst, mem);  // as input propagation starts each entry afresh
    }

    // Runs the destination's wait loop until count events have been read.
    void receive(size_t count) {
        const std::vector<IntercomRangeEvent> &events = received().events;
        ASSERT_TRUE(serve_until([&] { return events.size() >= count; })) << "got " << events.size();
        EXPECT_EQ(events.size(), count);
    }

    // True when a connection is waiting to be accepted.
    bool connection_pending() { return readable_within(intercom_pool.listen_fd, 0); }

    ProtoMem *mem = nullptr;
    busxchg::notify::Batch batch{kDst, nullptr};
};

}  // namespace bxtest
