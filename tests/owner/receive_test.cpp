// Decoding and reading range events on the receiving side.  Messages are
// built byte by byte here, independently of the sender's code, and every
// decode gets an exact-size heap copy so that AddressSanitizer sees any read
// past the message.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Consecutive ids from first on: id_run(256, 3000) ends at 3255, and n of 0 gives an empty list.
std::vector<int32_t> id_run(int n, int32_t first = 0) {
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(first + i);
    return ids;
}

// An empty message still gets a non-null pointer from new[], so it reaches the decoder as a length
// of 0 and not as a null argument, which has a different errno. The memcpy is skipped for it
// because data() of an empty vector may be null.
int decode_copy(const Bytes &m, IntercomRangeEvent *ev) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[m.size()]);
    if (!m.empty()) std::memcpy(copy.get(), m.data(), m.size());
    return intercom_decode_range_event(copy.get(), m.size(), ev);
}

TEST(DecodeRangeEvent, ReadsEveryFieldOfAWellFormedMessage) {
    // Id 7 stands twice on purpose: duplicates are handed on, in the order sent.
    Bytes m = event_bytes(0x12345678, -8, {7, 0, 4095, 7});
    m[0] = 0xaa;  // bytes the sender does not define are not looked at
    m[5] = 0x55;
    m[19] = 0x01;
    IntercomRangeEvent ev;
    // The 0xcd fill makes a field the decoder forgets to set visible, and lets the loop at the end
    // prove that the unused id entries are zeroed.
    std::memset(&ev, 0xcd, sizeof ev);
    ASSERT_EQ(decode_copy(m, &ev), 4);
    EXPECT_EQ(ev.command, 0x8004);
    EXPECT_EQ(ev.body_len, 12 + 16);
    EXPECT_EQ(ev.bit_offset, 0x12345678);
    EXPECT_EQ(ev.bit_size, -8);
    EXPECT_EQ(ev.range_count, 4);
    EXPECT_EQ(std::vector<int32_t>(ev.range_ids, ev.range_ids + 4), (std::vector<int32_t>{7, 0, 4095, 7}));
    for (int i = 4; i < BUSXCHG_EVENT_MAX_IDS; ++i) ASSERT_EQ(ev.range_ids[i], 0) << i;
}

TEST(DecodeRangeEvent, TakesTheLargestMessage) {
    // The header takes 34 bytes and each id 4, so 256 ids give 34 + 1024 = 1058 bytes. The ids run
    // from 3000 to 3255, inside the pool's 0..4095, so none is skipped.
    Bytes m = event_bytes(0, 16, id_run(256, 3000));
    ASSERT_EQ(m.size(), static_cast<size_t>(BUSXCHG_EVENT_MAX_SIZE));
    IntercomRangeEvent ev;
    ASSERT_EQ(decode_copy(m, &ev), 256);
    EXPECT_EQ(ev.body_len, 12 + 4 * 256);
    EXPECT_EQ(ev.range_ids[0], 3000);
    EXPECT_EQ(ev.range_ids[255], 3255);
}

struct BadMessage {
    const char *name;
    Bytes bytes;
};

// Overwrites one field at byte offset at and returns the changed copy; m is taken by value, so the
// caller's message stays good for the next case. A width of 2 writes 16 bits, any other width 32.
// The offsets used here are 2 for the command, 20 for body_len and 30 for the count.
Bytes with(Bytes m, size_t at, uint32_t v, int width) {
    if (width == 2)
        put16(m, at, static_cast<uint16_t>(v));
    else
        put32(m, at, v);
    return m;
}

// Cuts the message to len bytes, or pads it with zeros when len is larger.
Bytes resized(Bytes m, size_t len) {
    m.resize(len, 0);
    return m;
}

std::vector<BadMessage> bad_messages() {
    // A valid message of 34 + 12 = 46 bytes with body_len 24. Most cases below spoil one property
    // of it, so that a single check has to catch each. Where the count is raised to 4, body_len is
    // raised to 28 with it: the two agree, and just the real length shows that an id is missing.
    const Bytes three = event_bytes(8, 8, {1, 2, 3});
    Bytes oversized = event_bytes(0, 8, id_run(257));  // body_len and count agree on 257
    // The header stays valid for 256 ids; the four bytes appended after them are what makes it
    // wrong.
    Bytes max_plus_id = event_bytes(0, 8, id_run(256));
    max_plus_id.resize(max_plus_id.size() + 4, 0);
    return {
        {"empty", {}},
        {"shorter than a header", resized(three, 33)},
        {"header without its ids", resized(three, 34)},
        {"one byte of the ids missing", resized(three, three.size() - 1)},
        {"one byte too many", resized(three, three.size() + 1)},
        {"wrong command", with(three, 2, 0x8005, 2)},
        {"command in the wrong byte order", with(three, 2, 0x0480, 2)},
        {"count 0", event_bytes(8, 8, {})},
        {"count 257 (oversized)", oversized},
        {"more bytes than the largest message", max_plus_id},
        {"negative count", with(three, 30, 0xffffffffu, 4)},
        {"huge count", with(three, 30, 0x7fffffffu, 4)},
        {"count above the ids present", with(with(three, 30, 4, 4), 20, 12 + 16, 2)},
        {"body_len disagrees with the count", with(three, 20, 12 + 8, 2)},
        {"body_len off by one", with(three, 20, 12 + 12 + 1, 2)},
    };
}

TEST(DecodeRangeEvent, RejectsMalformedMessagesAndLeavesTheEventAlone) {
    for (const BadMessage &bad : bad_messages()) {
        IntercomRangeEvent ev;
        std::memset(&ev, 0xcd, sizeof ev);
        errno = 0;
        EXPECT_EQ(decode_copy(bad.bytes, &ev), -1) << bad.name;
        EXPECT_EQ(errno, EBADMSG) << bad.name;
        // Comparing raw bytes also covers the padding and the unused ids, so a decoder that fills
        // in the event before it has finished checking fails here even if it returns -1.
        const auto *raw = reinterpret_cast<const uint8_t *>(&ev);
        bool untouched = true;
        for (size_t i = 0; i < sizeof ev; ++i) untouched = untouched && raw[i] == 0xcd;
        EXPECT_TRUE(untouched) << bad.name;
    }
}

TEST(DecodeRangeEvent, RefusesNullArguments) {
    // The message itself is valid, so the null pointer is the one possible reason for the failure.
    // It gives EINVAL, while malformed bytes give EBADMSG.
    Bytes m = event_bytes(0, 8, {1});
    IntercomRangeEvent ev;
    errno = 0;
    EXPECT_EQ(intercom_decode_range_event(nullptr, m.size(), &ev), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(intercom_decode_range_event(m.data(), m.size(), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Ids outside the pool (a descriptor whose shared range_id was overwritten)
// are skipped; the valid ones of the same event are handed on in order.
TEST(DecodeRangeEvent, KeepsTheValidIdsAndSkipsTheOthers) {
    // Valid ids are 0..4095. When all are bad the result is 0 and not -1: the message was well
    // formed, unlike one that announces a count of 0.
    const struct {
        const char *name;
        std::vector<int32_t> ids;
        std::vector<int32_t> kept;
    } cases[] = {
        {"one id 5000 among valid ones", {7, 5000, 8}, {7, 8}},
        {"negative id", {-1, 0, 4095}, {0, 4095}},
        {"id 4096", {4096, 1}, {1}},
        {"id far outside", {0x40000000, 3}, {3}},
        {"every id bad", {4096, -5, 5000}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        IntercomRangeEvent ev;
        std::memset(&ev, 0xcd, sizeof ev);
        ASSERT_EQ(decode_copy(event_bytes(16, 8, c.ids), &ev), static_cast<int>(c.kept.size()));
        EXPECT_EQ(ev.range_count, static_cast<int>(c.kept.size()));
        // body_len is recomputed for the ids kept and is not the value received: {7, 5000, 8}
        // arrives with 24 and is reported with 20.
        EXPECT_EQ(ev.body_len, 12 + 4 * c.kept.size());
        EXPECT_EQ(ev.bit_offset, 16);
        EXPECT_EQ(std::vector<int32_t>(ev.range_ids, ev.range_ids + c.kept.size()), c.kept);
        for (int i = static_cast<int>(c.kept.size()); i < BUSXCHG_EVENT_MAX_IDS; ++i) ASSERT_EQ(ev.range_ids[i], 0);
    }
    // 200 genuine ids of one write arrive even when one descriptor is damaged.
    std::vector<int32_t> ids = id_run(200, 10);
    ids[57] = 5000;
    IntercomRangeEvent ev;
    EXPECT_EQ(decode_copy(event_bytes(0, 8, ids), &ev), 199);
}

// ---- reading from a connection ------------------------------------------

class Stream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    // Some tests also call this and then SetUp in the middle of their body, to get a fresh pair
    // for each case. A test whose descriptor was closed by the helper must set its entry to -1, or
    // this would close that number a second time, by then perhaps another file's.
    void TearDown() override {
        if (fds_[0] > 0) close(fds_[0]);
        if (fds_[1] > 0) close(fds_[1]);
    }
    // The write happens on the thread that reads later, so a message has to fit into the socket
    // buffer; the largest here is 1234 bytes. A failed ASSERT leaves this function but not the
    // calling test.
    void send_bytes(const Bytes &m) {
        if (m.empty()) return;
        ASSERT_EQ(write(fds_[1], m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }
    // Bytes already sent stay readable; the reader meets the end of stream after them.
    void end_stream() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int unread(int fd) {
        int n = -1;
        ioctl(fd, FIONREAD, &n);
        return n;
    }
    int fds_[2] = {-1, -1};  // [0] read by the helper, [1] the sender
};

TEST_F(Stream, ReadsOneEventAndLeavesTheConnectionOpenThenClosesAtEndOfStream) {
    send_bytes(event_bytes(24, 8, {5, 9}));
    send_bytes(event_bytes(0, 1, {4095}));
    end_stream();
    // The helper gets a copy of the number because it sets the slot to 0 on closing; fds_[0] keeps
    // the number for the is_open check.
    int slot = fds_[0];
    IntercomRangeEvent ev;
    // Both messages are already queued, so this call must stop after its own 34 + 8 = 42 bytes, or
    // the second event would be lost or misread.
    ASSERT_EQ(intercom_recv_range_event(&slot, &ev), 2);
    EXPECT_EQ(slot, fds_[0]);
    EXPECT_EQ(ev.bit_offset, 24);
    EXPECT_EQ(ev.range_ids[1], 9);
    ASSERT_EQ(intercom_recv_range_event(&slot, &ev), 1);
    EXPECT_EQ(ev.range_ids[0], 4095);
    EXPECT_TRUE(is_open(fds_[0]));

    // End of stream between two messages is a normal close and gives 0; inside a message it is an
    // error, as RejectsBadStreamsClosingTheConnection shows.
    EXPECT_EQ(intercom_recv_range_event(&slot, &ev), 0);
    EXPECT_EQ(slot, 0);
    EXPECT_FALSE(is_open(fds_[0]));
    fds_[0] = -1;
}

// A range event as a writer on a little-endian host sent it, byte for byte
// (taken from a connection on x86_64).  The wire is little-endian by
// definition: a receiver of either byte order reads the same event from it.
const uint8_t kCapturedEvent[] = {
    0x00, 0x00, 0x04, 0x80,                          // command 0x8004 at byte 2
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // bytes 4-19
    0x14, 0x00,                                      // body_len 20
    0x04, 0x03, 0x02, 0x01,                          // bit_offset 0x01020304
    0xfe, 0xff, 0xff, 0xff,                          // bit_size -2
    0x02, 0x00, 0x00, 0x00,                          // range_count 2
    0x02, 0x01, 0x00, 0x00,                          // id 258
    0xff, 0x0f, 0x00, 0x00,                          // id 4095
};

TEST_F(Stream, ACapturedLittleEndianEventReadsTheSameOnEveryHost) {
    send_bytes(Bytes(std::begin(kCapturedEvent), std::end(kCapturedEvent)));
    int slot = fds_[0];
    IntercomRangeEvent ev;
    std::memset(&ev, 0xcd, sizeof ev);
    ASSERT_EQ(intercom_recv_range_event(&slot, &ev), 2);
    EXPECT_EQ(ev.command, 0x8004);
    EXPECT_EQ(ev.body_len, 20);
    EXPECT_EQ(ev.bit_offset, 0x01020304);
    EXPECT_EQ(ev.bit_size, -2);
    EXPECT_EQ(ev.range_count, 2);
    EXPECT_EQ(ev.range_ids[0], 258);
    EXPECT_EQ(ev.range_ids[1], 4095);
    EXPECT_EQ(unread(fds_[0]), 0);
}

TEST_F(Stream, AssemblesAMessageThatArrivesInPieces) {
    Bytes m = event_bytes(-16, 32, id_run(200, 100));
    // Each call takes the piece that is there and keeps it; the last piece
    // completes the message.
    const size_t cuts[] = {1, 20, 34, 35, 300, m.size()};
    int slot = fds_[0];
    IntercomRangeEvent ev;
    size_t from = 0;
    int n = -1;
    // The cuts fall inside the command's lead-in, just before body_len, at the exact end of the
    // header, one byte into the ids and, at 300, in the middle of an id (266 bytes are 66 ids and
    // 2 bytes). The whole message has 834 bytes.
    for (size_t to : cuts) {
        send_bytes(Bytes(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(to)));
        from = to;
        errno = 0;
        n = intercom_recv_range_event(&slot, &ev);
        // Nothing is left in the socket, so the part received so far must be held by the library
        // between calls.
        EXPECT_EQ(unread(fds_[0]), 0);
        if (to == m.size()) break;
        ASSERT_EQ(n, -1) << to;
        ASSERT_EQ(errno, EAGAIN) << to;
        ASSERT_EQ(slot, fds_[0]);
    }
    ASSERT_EQ(n, 200);
    EXPECT_EQ(slot, fds_[0]);
    EXPECT_EQ(ev.bit_offset, -16);
    EXPECT_EQ(ev.range_ids[0], 100);
    EXPECT_EQ(ev.range_ids[199], 299);
}

TEST_F(Stream, RejectsBadStreamsClosingTheConnection) {
    const Bytes three = event_bytes(8, 8, {1, 2, 3});
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"header cut short", resized(three, 10)},
        {"ids cut short", resized(three, three.size() - 2)},
        {"wrong command", with(three, 2, 0x1234, 2)},
        {"count 0", event_bytes(8, 8, {})},
        {"body_len disagrees with the count", with(three, 20, 12 + 4, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        send_bytes(c.bytes);
        // For the two short cases the end of stream is what turns an incomplete message into a bad
        // one; with the sender still open the same bytes would give EAGAIN.
        end_stream();
        int slot = fds_[0];
        IntercomRangeEvent ev;
        errno = 0;
        EXPECT_EQ(intercom_recv_range_event(&slot, &ev), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(slot, 0);
        EXPECT_FALSE(is_open(fds_[0]));
        fds_[0] = -1;
    }
}

TEST_F(Stream, AnOversizedAnnouncementIsRejectedAfterTheHeaderWithoutReadingOn) {
    Bytes m = event_bytes(0, 8, id_run(300));  // 300 ids: more than any buffer holds
    send_bytes(m);
    // The duplicate keeps the socket alive after the helper closes its own descriptor, so the
    // queue can still be measured. Of 34 + 1200 bytes the 1200 of the ids must remain.
    int watch = dup(fds_[0]);  // sees what the helper left unread
    int slot = fds_[0];
    IntercomRangeEvent ev;
    EXPECT_EQ(intercom_recv_range_event(&slot, &ev), -1);
    EXPECT_EQ(slot, 0);
    fds_[0] = -1;
    EXPECT_EQ(unread(watch), static_cast<int>(m.size()) - 34);
    close(watch);
}

TEST_F(Stream, RefusesAMissingOrFreeSlotWithoutTouchingAnything) {
    send_bytes(event_bytes(0, 8, {1}));
    IntercomRangeEvent ev;
    errno = 0;
    EXPECT_EQ(intercom_recv_range_event(nullptr, &ev), -1);
    EXPECT_EQ(errno, EINVAL);
    // 0 marks a free slot. Neither value may be changed or taken for a connection.
    for (int value : {0, -1}) {
        int slot = value;
        errno = 0;
        EXPECT_EQ(intercom_recv_range_event(&slot, &ev), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(slot, value);
    }
    int slot = fds_[0];
    errno = 0;
    EXPECT_EQ(intercom_recv_range_event(&slot, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(slot, fds_[0]);
    // The whole message of 34 + 4 bytes is still queued: the arguments are checked before anything
    // is read.
    EXPECT_EQ(unread(fds_[0]), 38);
}

TEST_F(Stream, NeverWaitsForTheRestOfAMessage) {
    const Bytes m = event_bytes(0, 8, id_run(256));
    const struct {
        const char *name;
        size_t held;
    } cases[] = {{"nothing yet", 0}, {"10 bytes of the header", 10}, {"the header alone", 34},
                 {"header and 100 of 256 ids", 34 + 400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The sender's end stays open, so a helper that waited for the missing bytes would hang
        // here and not just be slow.
        send_bytes(resized(m, c.held));
        int slot = fds_[0];
        IntercomRangeEvent ev;
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(intercom_recv_range_event(&slot, &ev), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        EXPECT_EQ(slot, fds_[0]);
        EXPECT_TRUE(is_open(fds_[0]));
        EXPECT_EQ(unread(fds_[0]), 0);
        // The rest completes the kept part on a later call.
        send_bytes(Bytes(m.begin() + static_cast<long>(c.held), m.end()));
        EXPECT_EQ(intercom_recv_range_event(&slot, &ev), 256);
        EXPECT_EQ(ev.range_ids[255], 255);
    }
}

TEST_F(Stream, AnEventWithNoValidIdIsConsumedAndTheConnectionStays) {
    send_bytes(event_bytes(0, 8, {5000, -1}));
    send_bytes(event_bytes(0, 8, {6}));
    int slot = fds_[0];
    IntercomRangeEvent ev;
    errno = 0;
    // The decoder's result for such an event is 0, but here 0 already means end of stream, so the
    // caller gets -1 with EAGAIN and simply calls again. The next message is not read in the same
    // call.
    EXPECT_EQ(intercom_recv_range_event(&slot, &ev), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(slot, fds_[0]);
    EXPECT_EQ(intercom_recv_range_event(&slot, &ev), 1);
    EXPECT_EQ(ev.range_ids[0], 6);
}

// One byte per 100 ms: the message is still incomplete a second after its
// first byte, so the connection is closed then (the fake clock gives the
// time).
TEST_F(Stream, ATrickleIsClosedOnceTheBoundHasPassed) {
    clock_set(5000);
    const Bytes m = event_bytes(0, 8, id_run(4));
    int slot = fds_[0];
    IntercomRangeEvent ev;
    int sent = 0;
    // The slot is tested before each write because writing to a socket whose reader has closed
    // would raise SIGPIPE.
    for (; sent < static_cast<int>(m.size()) && slot > 0; ++sent) {
        send_bytes(Bytes{m[static_cast<size_t>(sent)]});
        errno = 0;
        int n = intercom_recv_range_event(&slot, &ev);
        ASSERT_EQ(n, -1);
        if (slot > 0) {
            EXPECT_EQ(errno, EAGAIN) << sent;
        }
        clock_advance(100);
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    // The first byte goes at time 0, so with a bound of 1000 ms the bytes go at 0, 100, ... 1000
    // and the 11th call closes the connection. That is before even the 34-byte header is complete.
    EXPECT_EQ(sent, BUSXCHG_RECV_INCOMPLETE_MS / 100 + 1);
    EXPECT_EQ(slot, 0);
    EXPECT_FALSE(is_open(fds_[0]));
    fds_[0] = -1;
}

TEST_F(Stream, APartOfAnEarlierConnectionIsNotTakenForANewOne) {
    const Bytes m = event_bytes(0, 8, {1, 2});
    // These 20 bytes are now kept by the library under this connection.
    send_bytes(resized(m, 20));
    int slot = fds_[0];
    IntercomRangeEvent ev;
    ASSERT_EQ(intercom_recv_range_event(&slot, &ev), -1);
    // The caller closes the connection itself; a new one gets its number.
    const int number = fds_[0];
    TearDown();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The kernel usually hands out the freed number again; dup2 forces it when it does not, since
    // the test proves nothing with a different number.
    if (pair[0] != number) {
        ASSERT_EQ(dup2(pair[0], number), number);
        close(pair[0]);
    }
    fds_[0] = number;
    fds_[1] = pair[1];
    send_bytes(m);
    slot = fds_[0];
    // If the 20 old bytes were put in front of the new ones, the fields would be read from the
    // wrong offsets and the message rejected.
    EXPECT_EQ(intercom_recv_range_event(&slot, &ev), 2);
    EXPECT_EQ(ev.range_ids[1], 2);
}

}  // namespace
