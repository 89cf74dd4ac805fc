// Test main: every test process runs in its own IPC and mount namespaces,
// never on the machine's live segment keys or /var/tmp.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "harness.h"

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    if (!listing) {
        std::string why = bxtest::isolate();
        if (!why.empty()) {
            std::fprintf(stderr, "test isolation failed, refusing to run on the live system: %s\n", why.c_str());
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
