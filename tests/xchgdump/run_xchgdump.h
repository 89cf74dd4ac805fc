// Runs the built xchgdump with the given arguments.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace bxtest {

inline std::string xchgdump_path() { return XCHGDUMP_PATH; }

inline RunResult xchgdump(std::vector<std::string> args) {
    args.insert(args.begin(), xchgdump_path());
    return run_program(args);
}

// The lines of the xchgdump manual page's first no-fill block after the line `after`, up to
// `until` or the end of the block, with the roff minus escapes undone.
inline std::string manual_lines(const std::string &after, const std::string &until = ".fi") {
    std::ifstream page(XCHGDUMP_MANUAL);
    std::string line, text;
    bool inside = false;
    while (std::getline(page, line)) {
        if (!inside) {
            inside = line == after;
            continue;
        }
        if (line == until || line == ".fi") break;
        for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        text += line + "\n";
    }
    return text;
}

}  // namespace bxtest
