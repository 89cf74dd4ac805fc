// A destination the writer cannot reach: one that never listened, one that
// died and left its socket file, one that stopped accepting (its backlog
// full, as when it is stopped), one whose socket file the writer may not
// connect to.  The first range event to it spends the full budget of 200
// attempts; later ones make a single attempt that does not wait, until a
// connection succeeds again, and then the reports flow as before, a first
// report that was dropped included.
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "events_fixture.h"
#include "writer/connect_policy.h"
#include "platform/sock.h"
#include "seams.h"

using namespace bxtest;
using namespace busxchg;

namespace {

const char kPath[] = "/var/tmp/ipc_socket.1";
const std::string kFailed =
    "error: intercom_cli_init, 1980. connect fail.\r\n"
    "error: SendRangeEvent, 1337 fd -1\r\n";

int g_pauses = 0;
void count_pause(long) { ++g_pauses; }

// Takes CAP_DAC_OVERRIDE out of this process's effective set while alive:
// the tests run as root, which would otherwise connect through any mode.
class NoPermissionOverride {
public:
    NoPermissionOverride() {
        ok_ = syscall(SYS_capget, &hdr_, saved_) == 0;
        __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
        less[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        ok_ = ok_ && syscall(SYS_capset, &hdr_, less) == 0;
    }
    ~NoPermissionOverride() {
        if (ok_) syscall(SYS_capset, &hdr_, saved_);
    }
    NoPermissionOverride(const NoPermissionOverride &) = delete;
    NoPermissionOverride &operator=(const NoPermissionOverride &) = delete;
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

enum class Kind { never_listened, died, not_accepting, no_permission };

struct Case {
    Kind kind;
    const char *name;
    int reason;        // errno of a failed attempt
    bool pauses;       // a failed attempt is followed by the 50 ms pause
};

const Case kCases[] = {
    {Kind::never_listened, "never listened", ENOENT, true},
    {Kind::died, "died, socket file left", ECONNREFUSED, true},
    {Kind::not_accepting, "stopped accepting, backlog full", EAGAIN, false},
    {Kind::no_permission, "socket file the writer may not use", EACCES, true},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Unreachable : public Events, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        Events::SetUp();
        seams::pause = count_pause;
    }
    void TearDown() override {
        reach_again();
        seams::reset();
    }

    void make_unreachable() {
        switch (GetParam().kind) {
        case Kind::never_listened:
            close(intercom_pool.listen_fd);
            intercom_pool.listen_fd = 0;
            ASSERT_EQ(unlink(kPath), 0);
            break;
        case Kind::died:
            close(intercom_pool.listen_fd);
            intercom_pool.listen_fd = 0;
            break;
        case Kind::not_accepting:
            // Connections nobody accepts, until the backlog takes no more.
            for (;;) {
                int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ASSERT_GE(fd, 0);
                sock::Address address;
                ASSERT_TRUE(sock::make_address(kDst, &address));
                if (sock::connect_to(fd, address) != 0) {
                    ASSERT_EQ(errno, EAGAIN);
                    close(fd);
                    break;
                }
                stuffing_.push_back(fd);
                ASSERT_LT(stuffing_.size(), 100u);
            }
            seams::wait_us = 1000;  // the budget in a fraction of a second
            break;
        case Kind::no_permission:
            ASSERT_EQ(chmod(kPath, 0), 0);
            no_override_ = std::make_unique<NoPermissionOverride>();
            ASSERT_TRUE(no_override_->ok()) << "cannot drop CAP_DAC_OVERRIDE";
            break;
        }
    }

    // The destination serves again.
    void reach_again() {
        switch (GetParam().kind) {
        case Kind::never_listened:
        case Kind::died:
            if (intercom_pool.listen_fd <= 0) {
                ASSERT_EQ(intercom_svr_init(kDst, record_event), 0);
            }
            break;
        case Kind::not_accepting: {
            // It accepts again: the connections waiting in its backlog first.
            const int waiting = static_cast<int>(stuffing_.size());
            for (int fd : stuffing_) close(fd);
            stuffing_.clear();
            seams::wait_us = 50000;
            ASSERT_TRUE(serve_until([&] { return received().ends >= waiting; }));
            break;
        }
        case Kind::no_permission:
            no_override_.reset();
            chmod(kPath, 0777);
            break;
        }
    }

    struct Sent {
        std::string out;
        int pauses;
        long ms;
    };
    // One write of byte n and the range event after it.
    Sent write_and_send(int n, uint8_t value) {
        write_byte(n, value);
        g_pauses = 0;
        auto started = std::chrono::steady_clock::now();
        std::string out = capture_stdout([&] { send(); });
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return {out, g_pauses, static_cast<long>(ms.count())};
    }

    std::vector<int> stuffing_;
    std::unique_ptr<NoPermissionOverride> no_override_;
};

TEST_P(Unreachable, HoldsTheWriterOnceThenOneAttemptPerEventUntilItIsBack) {
    const Case &c = GetParam();
    MemRange *once = add_range(0, 1, 0);                     // reported on its first write only
    MemRange *always = add_range(1, 1, BUSXCHG_NOTIFY_ALWAYS);
    make_unreachable();

    // The first event spends the whole budget.
    Sent first = write_and_send(0, 1);
    EXPECT_EQ(first.out, kFailed);
    EXPECT_EQ(first.pauses, c.pauses ? 200 : 0);
    EXPECT_TRUE(notify::unreachable(kDst));
    EXPECT_EQ(once->state & BUSXCHG_STATE_HIT, 0u) << "the dropped first report is to be made again";

    // Later events: one attempt that does not wait, with the same messages.
    seams::wait_us = 50000;
    for (int i = 0; i < 3; ++i) {
        Sent later = write_and_send(1, static_cast<uint8_t>(10 + i));
        EXPECT_EQ(later.out, kFailed) << i;
        EXPECT_EQ(later.pauses, 0) << i;
        EXPECT_LT(later.ms, 40) << "less than one waiting attempt";
        EXPECT_TRUE(notify::unreachable(kDst));
    }
    EXPECT_EQ(queued_count(), 0);

    // Called directly, the client keeps its budget, and says why it failed.
    if (c.kind == Kind::not_accepting) seams::wait_us = 1000;
    g_pauses = 0;
    int fd = 0, err = 0;
    std::string out = capture_stdout([&] {
        fd = intercom_cli_init(kDst);
        err = errno;
    });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, c.reason) << strerror(err);
    EXPECT_EQ(out, "error: intercom_cli_init, 1980. connect fail.\r\n");
    EXPECT_EQ(g_pauses, c.pauses ? 200 : 0);

    // Back: the first write reaches it, with the dropped first report.
    reach_again();
    Sent back = write_and_send(0, 1);  // the value does not change
    EXPECT_EQ(back.out, "");
    EXPECT_EQ(back.pauses, 0);
    EXPECT_FALSE(notify::unreachable(kDst)) << "the first success clears the mark";
    ASSERT_TRUE(serve_until([&] { return !received().events.empty(); }));
    EXPECT_EQ(ids_of(received().events[0]), std::vector<int32_t>{once->range_id});
    EXPECT_EQ(once->state, BUSXCHG_STATE_HIT);

    write_and_send(1, 20);
    ASSERT_TRUE(serve_until([&] { return received().events.size() >= 2; }));
    EXPECT_EQ(ids_of(received().events[1]), std::vector<int32_t>{always->range_id});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Unreachable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

}  // namespace
