// A scripted run of the demo's two protocol processes with the shipped
// table, on the real clock.
#include <signal.h>


#include <gtest/gtest.h>

#include "harness.h"

using namespace bxtest;

namespace {

// A copy of a file of the tree under /var/tmp: the loader takes names of at
// most 127 characters, and the tree may lie at any path.
std::string short_copy(const char *path) {
    std::string name = path;
    return write_temp_file(name.substr(name.rfind('/') + 1), read_file(path));
}

}  // namespace

TEST(Demo, ConsumerShowsEveryEventAndTheFallbackOfTheStoppedValue) {
    RunResult loaded = run_program({xchgload_path(), "-c", short_copy(GATEWAY_CFG)}, {"SYSSVC_FIELDBUS_NUM=2"});
    ASSERT_EQ(loaded.status, 0) << loaded.err;

    const std::string out = "/var/tmp/consumer.out";
    Child consumer = start_program({CONSUMER_PATH}, {}, out);
    // 20 steps 100 ms apart; the value stops after step 2 and its 1000 ms
    // time-out passes well before the producer ends.
    RunResult producer = run_program({PRODUCER_PATH, "20", "100", "2"});
    EXPECT_EQ(producer.status, 0) << producer.err;
    EXPECT_EQ(producer.out, "producer: step 2, value stops updating now\nproducer: 20 steps written\n");
    kill_child(consumer, SIGTERM);
    EXPECT_EQ(wait_child(consumer), 0);

    const std::string text = read_file(out);
    auto has = [&](const std::string &piece) { return text.find(piece) != std::string::npos; };
    EXPECT_TRUE(has("] consumer: protocol 1 ready, 3 ranges registered\n")) << text;
    for (int step = 1; step <= 20; ++step) {
        char line[96];
        std::snprintf(line, sizeof line, "] event bits 0+32: counter (bytes 0..3) = %02x 00 00 00\n", step);
        EXPECT_TRUE(has(line)) << "no event for counter " << step << "\n" << text;
    }
    EXPECT_TRUE(has("] event bits 64+16: value (bytes 8..9) = 12 00\n")) << text;
    EXPECT_TRUE(has("] fallback: value (bytes 8..9) not updated for ")) << text;
    EXPECT_TRUE(has(" ms, replaced by ff ff\n")) << text;
    EXPECT_TRUE(has("] consumer: stopped\n")) << text;
    EXPECT_FALSE(has("failed")) << text;
}
