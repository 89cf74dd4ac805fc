// The receive helper on a persistent connection: what one read takes is
// handed on whole messages at a time, in order, within one turn of the wait
// loop; a message the read cut off is completed by the next; a malformed
// one ends the connection after the good ones before it.  This process is
// the receiver (opted in) and the peer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform/sock.h"
#include "wire/persistent.h"

using namespace bxtest;

namespace {

constexpr int kSelf = 1;
constexpr size_t kReadAhead = 4096;  // what one read of the helper takes at most

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        received().clear();
        system_up(2);
        ASSERT_EQ(protoMemInit(kSelf), 0);
        ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
        ASSERT_EQ(intercom_svr_init(kSelf, record_event), 0);
        busxchg::sock::Address address;
        ASSERT_TRUE(busxchg::sock::make_address(kSelf, &address, busxchg::sock::Path::persistent));
        peer_ = busxchg::sock::connect_nonblocking(address);
        ASSERT_GT(peer_, 0) << strerror(errno);
        ASSERT_TRUE(serve_until([&] {
            pollfd p{peer_, POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        }));
        char taken = 0;
        ASSERT_EQ(read(peer_, &taken, 1), 1);
        ASSERT_EQ(taken, busxchg::wire::kTaken);
    }
    void TearDown() override {
        if (peer_ > 0) close(peer_);
    }

    // Sends the messages in one send; their ids, in order.
    std::vector<int32_t> send_all(const std::vector<std::vector<int32_t>> &events, size_t *bytes) {
        std::vector<uint8_t> all;
        std::vector<int32_t> ids;
        for (const auto &e : events) {
            const std::vector<uint8_t> m = event_bytes(0, 0, e);
            all.insert(all.end(), m.begin(), m.end());
            ids.insert(ids.end(), e.begin(), e.end());
        }
        EXPECT_EQ(send(peer_, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
        *bytes = all.size();
        return ids;
    }

    int peer_ = -1;
};

std::vector<int32_t> ids_received() {
    std::vector<int32_t> ids;
    for (const IntercomRangeEvent &ev : received().events) ids.insert(ids.end(), ev.range_ids, ev.range_ids + ev.range_count);
    return ids;
}

// Messages of 1 to 256 ids, together more than one read takes, so that
// one of them lies across the end of the first read.
TEST_F(ReadAhead, MessagesThatArriveTogetherAreHandedOnInOrderAReadPerTurn) {
    std::vector<std::vector<int32_t>> events;
    int32_t next = 0;
    size_t first_read_messages = 0, size = 0;
    for (int n : {1, 256, 3, 1, 200, 2, 256, 1, 17, 256}) {
        std::vector<int32_t> e;
        for (int i = 0; i < n; ++i) e.push_back(next++ % 4096);
        size += BUSXCHG_EVENT_HDR_SIZE + 4 * static_cast<size_t>(n);
        if (size <= kReadAhead) ++first_read_messages;
        events.push_back(e);
    }
    size_t bytes = 0;
    const std::vector<int32_t> sent = send_all(events, &bytes);
    ASSERT_GT(bytes, kReadAhead);

    turn();
    EXPECT_EQ(received().events.size(), first_read_messages) << "one turn hands on the whole messages of one read";
    ASSERT_TRUE(serve_until([&] { return received().events.size() == events.size(); }));
    EXPECT_EQ(ids_received(), sent);
    EXPECT_EQ(received().bad, 0);
    EXPECT_GT(intercom_pool.client_fd[0], 0) << "the connection stays open between messages";
}

// Good messages, then a malformed header in the same read: the good ones
// are handed on, then the connection is closed.
TEST_F(ReadAhead, AMalformedMessageEndsTheConnectionAfterTheGoodOnesBeforeIt) {
    size_t bytes = 0;
    const std::vector<int32_t> sent = send_all({{1}, {2, 3}, {4}}, &bytes);
    std::vector<uint8_t> bad = event_bytes(0, 0, {5});
    bad[BUSXCHG_EVENT_OFF_CMD] = 0x05;
    ASSERT_EQ(send(peer_, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    ASSERT_TRUE(serve_until([&] { return intercom_pool.client_fd[0] == 0; })) << "the connection stays";
    EXPECT_EQ(ids_received(), sent);
    EXPECT_EQ(received().bad, 1);
}

}  // namespace
