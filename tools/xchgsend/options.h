// The command line of xchgsend.
#pragma once

#include <string>
#include <vector>

namespace xchgsend {

struct Options {
    int protocol = -1;
    bool verbose = false, bits = false, touch = false, random = false, seed_given = false, lines = false;
    long long every = 0, count = -1, seed = 0;
    const char *replay_path = nullptr;
    const char *points_path = nullptr;
    std::vector<std::string> args;  // the words after the options
};

// Parses and checks the options and the number of arguments of the mode.
// -1 to go on, or the exit status (help, version, a usage error).
int parse_options(int argc, char **argv, Options &o);

// Says why on standard error, then the usage; status 1.
int usage_error(const std::string &why);

// Says why on standard error; status 1.
int refuse(const std::string &why);

// Milliseconds a range event may take to reach its destination (--wait).
extern int g_wait_ms;

}  // namespace xchgsend
