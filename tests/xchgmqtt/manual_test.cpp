// The manual page and the usage text name the same options, and the
// exit statuses of a refused start are the page's.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "options.h"

namespace {

// Compares the option names in the bridge's usage text with those in its manual page, then checks
// the status and the message of starts that must fail. Both texts go through the same pattern into
// sets, so order and repetition do not matter. The start tests run the built program through a
// shell and read its output to the end before they collect the exit status.
std::set<std::string> long_options(const std::string &text) {
    std::set<std::string> found;
    // A name has to begin with a letter, so a bare "--" yields nothing, while "--runtime-dir"
    // yields "runtime-dir".
    std::regex option("--([a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

std::string page() {
    std::ifstream f(XCHGMQTT_MANUAL);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    // Roff writes a dash as a backslash and a dash. Removing just the backslash turns "\-\-status"
    // into "--status", without which the option pattern would find nothing in the page.
    for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
    return text;
}

TEST(Manual, DescribesEveryOptionOfTheUsageText) {
    std::set<std::string> usage = long_options(xchgmqtt::kUsage), manual = long_options(page());
    for (const std::string &o : usage) EXPECT_TRUE(manual.count(o)) << "--" << o << " is not in the manual page";
}

// The arguments are pasted into a shell command, so they are split at blanks; the text in says may
// stand anywhere in the output.
struct Start {
    const char *args;
    int status;
    const char *says;
};

const Start kStarts[] = {
    {"--bogus", 1, "Try 'xchgmqtt --help'"},
    {"--protocol 1 --broker h", 1, "no --points"},
    {"--protocol 9 --points /p --broker h", 1, "0..5"},
    {"--protocol 1 --points /var/tmp/none --broker h --id g", 1, "cannot open /var/tmp/none"},
    {"--status --protocol 3 --runtime-dir /var/tmp", 1, "no bridge of protocol 3"},
};

class Refused : public testing::TestWithParam<Start> {};

TEST_P(Refused, ExitsWithThePagesStatus) {
    const Start &c = GetParam();
    // The empty configuration keeps settings of the machine from supplying a missing option.
    // Standard error is joined to standard output because popen reads only the latter.
    std::string command = std::string(XCHGMQTT_PATH) + " --config /dev/null " + c.args + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    // pclose returns a wait status and not the exit code: on Linux an exit with 1 arrives as 256.
    EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Starts, Refused, testing::ValuesIn(kStarts));

TEST(Refused, WithoutTheExchangeItSaysSoAndExits2) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program reads it.
    std::ofstream("/var/tmp/p.points") << "t 1 out 0 u8\n";
    std::string command = std::string(XCHGMQTT_PATH) +
                          " --config /dev/null --protocol 1 --points /var/tmp/p.points --broker h --id g 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The options are complete here, so the start gets as far as looking for the exchange, and its
    // absence gives 2 instead of the 1 of a bad option.
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 2) << out;
    EXPECT_NE(out.find("has xchgload run?"), std::string::npos) << out;
}

}  // namespace
