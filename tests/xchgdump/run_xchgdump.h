// Runs the built xchgdump with the given arguments.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace bxtest {

inline std::string xchgdump_path() { return XCHGDUMP_PATH; }

inline RunResult xchgdump(std::vector<std::string> args) {
    args.insert(args.begin(), xchgdump_path());
    return run_program(args);
}

}  // namespace bxtest
