// Why the socket channel fails: the reason in errno for each failure result
// of the server and the client.  The reasons of a connection that cannot be
// made (no socket file, nobody listening, a full backlog, no permission) are
// cases of the unreachable-destination table.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "harness.h"
#include "notify_fixture.h"

using namespace bxtest;

namespace {

struct Case {
    const char *what;
    std::function<int()> call;  // the result
    int reason;
};

TEST(ChannelErrno, EveryFailureSaysWhy) {
    const Case cases[] = {
        {"intercom_svr_init without a descriptor for its socket",
         [] {
             NoNewDescriptors limit;
             return intercom_svr_init(3, nullptr);
         },
         EMFILE},
        // A directory at the path cannot be removed (EISDIR); the bind that
        // fails after it gives the reason.
        {"intercom_svr_init over a path it cannot remove",
         [] {
             mkdir("/var/tmp/ipc_socket.4", 0755);
             return intercom_svr_init(4, nullptr);
         },
         EADDRINUSE},
        {"intercom_cli_init without a descriptor for its socket",
         [] {
             NoNewDescriptors limit;
             return intercom_cli_init(3);
         },
         EMFILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int result = 0, err = 0;
        capture_stdout([&] {
            errno = 0;
            result = c.call();
            err = errno;
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.reason) << "expected " << std::strerror(c.reason) << ", got " << std::strerror(err);
    }
}

}  // namespace
