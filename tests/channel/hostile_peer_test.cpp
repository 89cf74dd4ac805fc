// A hostile peer on the persistent path of a receiver that opted in: it
// holds a connection without sending, sends half a message, sends garbage
// or floods.  It never freezes the wait loop (a turn hands on what one
// read takes), holds its slot at most for the bound of its kind, and the
// events of a real writer keep arriving.
// This process is the receiver, the peer and the writer (protocol 1
// writing into its own ranges through the table), on the fake clocks: the
// system services' one (incomplete messages) and the library's monotonic
// one (idle connections).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "wire/persistent.h"
#include "platform/sock.h"

using namespace bxtest;

namespace {

constexpr int kSelf = 1;

enum class Kind { silent, half_message, garbage, flood };

struct Case {
    Kind kind;
    const char *name;
    int32_t holds_ms;  // how long its slot stays taken (-1: until it stops)
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    {Kind::silent, "connects and sends nothing", BUSXCHG_PERSISTENT_IDLE_MS},
    {Kind::half_message, "sends half a message", BUSXCHG_RECV_INCOMPLETE_MS},
    {Kind::garbage, "sends garbage", 0},
    {Kind::flood, "floods valid messages", -1},
};

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// The peer's end was closed by the receiver: it reads the end of stream
// (after the confirming byte, when it is still there).
bool closed_by_receiver(int fd) {
    char buf[8];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

// The connection of the server's slot 0, where the first connection goes.
ino_t slot0() { return intercom_pool.client_fd[0] > 0 ? busxchg::sock::identity_of(intercom_pool.client_fd[0]) : 0; }

// Time passes for both bounds.
void pass(int32_t ms) {
    clock_advance(ms);
    monotonic_advance(ms);
}

class HostilePeer : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        monotonic_hold();
        received().clear();
        system_up(2);
        ASSERT_EQ(protoMemInit(kSelf), 0);
        ASSERT_EQ(busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT), 0);
        ASSERT_EQ(intercom_svr_init(kSelf, record_event), 0);
        ASSERT_EQ(register_mem_out(1, 0, 4, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
        register_mem_done();
        load_table({{0x1, kSelf, 0, kSelf, 0, 4}});
    }

    // A write and its event, through whichever road the writer finds.
    void write_and_receive() {
        const size_t before = received().events.size();
        const uint8_t v = ++value_;
        ASSERT_EQ(inputMemWrite(0, 1, &v), 0);
        ASSERT_TRUE(serve_until([&] { return received().events.size() > before; }))
            << "the writer's event did not arrive";
    }

    uint8_t value_ = 0;
};

TEST_P(HostilePeer, NeitherFreezesTheLoopNorHoldsASlotForGood) {
    const Case &c = GetParam();
    busxchg::sock::Address address;
    ASSERT_TRUE(busxchg::sock::make_address(kSelf, &address, busxchg::sock::Path::persistent));
    const int peer = busxchg::sock::connect_nonblocking(address);
    ASSERT_GT(peer, 0) << strerror(errno);
    ASSERT_TRUE(serve_until([&] { return readable(peer, 0); })) << "the peer was not taken into a slot";
    char taken = 0;
    ASSERT_EQ(read(peer, &taken, 1), 1);
    EXPECT_EQ(taken, busxchg::wire::kTaken);
    const ino_t held = slot0();
    ASSERT_NE(held, 0u);

    const std::vector<uint8_t> message = event_bytes(0, 0, {0});
    size_t flooded = 0;
    switch (c.kind) {
    case Kind::silent:
        break;
    case Kind::half_message:
        ASSERT_EQ(send(peer, message.data(), 10, MSG_NOSIGNAL), 10);
        break;
    case Kind::garbage: {
        std::vector<uint8_t> junk(64, 0xA5);
        ASSERT_EQ(send(peer, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
        break;
    }
    case Kind::flood:
        // Until its connection takes no more.
        while (send(peer, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) ++flooded;
        break;
    }
    turn();
    if (c.kind == Kind::flood) {
        // One turn hands on what one read takes, however much waits.
        EXPECT_GT(received().events.size(), 0u);
        EXPECT_LE(received().events.size(), 4096 / message.size() + 1);
    }

    // The writer's events arrive all the time.
    write_and_receive();
    write_and_receive();

    if (c.holds_ms < 0) {
        // The whole flood is handed on, between the writer's events.
        ASSERT_TRUE(serve_until([&] { return received().events.size() >= flooded + 2; }));
        write_and_receive();
        EXPECT_EQ(received().events.size(), flooded + 3);
        close(peer);
        ASSERT_TRUE(serve_until([&] { return slot0() != held; })) << "its slot is still taken";
        return;
    }
    if (c.holds_ms > 0) {
        pass(c.holds_ms - 1);
        turn();
        EXPECT_EQ(slot0(), held) << "closed before its bound";
        EXPECT_FALSE(closed_by_receiver(peer));
        pass(1);
        turn();
    }
    EXPECT_NE(slot0(), held) << "its slot is still taken";
    EXPECT_TRUE(closed_by_receiver(peer));
    write_and_receive();
    close(peer);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePeer, ::testing::ValuesIn(kCases));

}  // namespace
