// Fixture for input propagation: destinations registered from this process,
// one listening socket standing for every destination's server, and this
// process then acting as the writer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock_modes.h"
#include "harness.h"

namespace bxtest {

// Parameter: the clock mode of the writer (this process).
class InputTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_EQ(busxchg_set_clock_mode(GetParam()), 0);
        system_up(6);
        clock_set(5000);
    }
    void TearDown() override { busxchg_set_clock_mode(BUSXCHG_CLOCK_PER_BYTE); }

    // Clock readings expected of one call that takes per_byte readings in
    // the per-byte mode.
    uint32_t reads(uint32_t per_byte) const { return call_reads(GetParam(), per_byte); }

    // Registers an output range in the memory of protocol dst (clearing that
    // memory first when it becomes the own one for the first time).
    void become(int protocol) { ASSERT_EQ(protoMemInit(protocol), 0); }

    // Listens on the socket path of the first destination; the paths of the
    // other destinations point at the same socket, so one accept queue shows
    // the order in which events were sent.
    void listen_for(std::vector<int> dsts) {
        ASSERT_EQ(intercom_svr_init(dsts[0], nullptr), 0);
        for (size_t i = 1; i < dsts.size(); ++i) {
            std::string path = "/var/tmp/ipc_socket." + std::to_string(dsts[i]);
            ASSERT_EQ(symlink(("/var/tmp/ipc_socket." + std::to_string(dsts[0])).c_str(), path.c_str()), 0);
        }
    }

    // Every event sent so far, in the order the connections were made.
    std::vector<IntercomRangeEvent> events() {
        std::vector<IntercomRangeEvent> got;
        for (;;) {
            int fd = accept(intercom_pool.listen_fd, nullptr, nullptr);
            if (fd < 0) break;
            IntercomRangeEvent ev;
            int n = intercom_recv_range_event(&fd, &ev);
            EXPECT_GT(n, 0) << "malformed event";
            if (n > 0) got.push_back(ev);
            if (fd > 0) close(fd);
        }
        return got;
    }

    static std::vector<int> ids(const IntercomRangeEvent &ev) {
        return std::vector<int>(ev.range_ids, ev.range_ids + ev.range_count);
    }
};

inline ProtoExchgEntry entry(int tag, int src, int soff, int dst, int doff, int len) {
    return ProtoExchgEntry{tag, src, soff, dst, doff, len};
}

}  // namespace bxtest
