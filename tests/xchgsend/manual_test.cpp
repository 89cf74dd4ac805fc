// The examples of the xchgsend manual page, and the watch example of the
// xchgdump manual page, are what the tools print, with the demo's table and
// consumer.
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "live_program.h"

using namespace bxtest;

namespace {

// A copy of a file of the tree under /var/tmp: the loader takes names of at
// most 127 characters, and the tree may lie at any path.
std::string short_copy(const char *path) {
    std::string name = path;
    return write_temp_file(name.substr(name.rfind('/') + 1), read_file(path));
}

// The lines after `after` up to the end of its no-fill block, with the
// roff minus escapes undone; `after` itself is included when keep is set.
std::vector<std::string> page_block(const char *page_path, const std::string &after, bool keep) {
    std::ifstream page(page_path);
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    while (std::getline(page, line)) {
        if (!inside) {
            inside = line == after;
            if (!inside || !keep) continue;
        }
        if (line == ".fi") break;
        for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> words(const std::string &command) {
    std::istringstream in(command);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The program of a sample command, as built.
std::string built(const std::string &name) {
    if (name == "xchgsend") return XCHGSEND_PATH;
    if (name == "xchgdump") return XCHGDUMP_PATH;
    return name;
}

void load_demo_and_start_consumer(std::unique_ptr<LiveProgram> &consumer) {
    RunResult r = run_program({xchgload_path(), "-c", short_copy(GATEWAY_CFG)}, {"SYSSVC_FIELDBUS_NUM=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    consumer = std::make_unique<LiveProgram>("consumer", std::vector<std::string>{CONSUMER_PATH});
    consumer->lines_until("] consumer: protocol 1 ready, 3 ranges registered");
}

TEST(Manual, XchgsendExamples) {
    std::unique_ptr<LiveProgram> consumer;
    load_demo_and_start_consumer(consumer);
    std::vector<std::string> block = page_block(XCHGSEND_MANUAL, "$ xchgsend \\-v \\-p 0 0 01 00 00 00", true);
    ASSERT_FALSE(block.empty());
    for (size_t i = 0; i < block.size();) {
        ASSERT_EQ(block[i].rfind("$ ", 0), 0u) << block[i];
        std::vector<std::string> argv = words(block[i].substr(2));
        argv[0] = built(argv[0]);
        std::string expected;
        for (++i; i < block.size() && block[i].rfind("$ ", 0) != 0; ++i) expected += block[i] + "\n";
        RunResult r = run_program(argv);
        EXPECT_EQ(r.out + r.err, expected) << block[i - 1];
    }
}

TEST(Manual, XchgdumpWatchExample) {
    std::unique_ptr<LiveProgram> consumer;
    load_demo_and_start_consumer(consumer);
    std::vector<std::string> sends = page_block(XCHGDUMP_MANUAL, "$ xchgsend \\-p 0 0 01000000", true);
    std::vector<std::string> shown = page_block(XCHGDUMP_MANUAL, "$ xchgdump \\-\\-watch \\-p 1", true);
    ASSERT_EQ(sends.size(), 4u);
    ASSERT_EQ(shown.size(), 7u);
    std::vector<std::string> argv = words(shown[0].substr(2));
    argv[0] = built(argv[0]);
    LiveProgram watch("watch", argv);
    EXPECT_EQ(watch.line(), shown[1]);

    auto untimed = [](const std::string &l) { return l.substr(l.find(") ") + 2); };
    size_t next = 2;
    for (const std::string &send : sends) {
        std::vector<std::string> s = words(send.substr(2));
        s[0] = built(s[0]);
        RunResult r = run_program(s);
        EXPECT_EQ(r.status, 0) << send << ": " << r.err;
        EXPECT_EQ(untimed(watch.line()), untimed(shown[next++])) << send;
    }
    // The consumer's supervision replaces the value a second later.
    EXPECT_EQ(untimed(watch.line(10000)), untimed(shown[next]));
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0);
}

}  // namespace
