// A system of two protocols for the watch: protocol 1 has two output
// ranges, the test process stores into its memory as writers and the
// owner would, and xchgdump --watch runs in the background.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "live_program.h"
#include "run_xchgdump.h"

namespace bxtest {

class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_use_real(true);  // the watch compares stamps with the real clock
        system_up(2);
        load_table({{0x10, 0, 0, 1, 0, 4}, {0x12, 0, 8, 1, 8, 2}});
        ASSERT_EQ(protoMemInit(1), 0);
        mem = mem_of(1);
        ASSERT_NE(mem, nullptr);
        uint8_t zeros[4] = {0, 0, 0, 0};
        uint8_t fallback[2] = {0xaa, 0xbb};
        ASSERT_EQ(register_mem_out(100, 0, 4, BUSXCHG_NOTIFY_ALWAYS, zeros, 1, 0, 0), 0);         // id 0
        ASSERT_EQ(register_mem_out(102, 8, 2, BUSXCHG_NOTIFY_PERIODIC, fallback, 0, 60000, 1), 0);  // id 1
        register_mem_done();
    }

    // A write as the library makes it: each value before its stamp.
    void write(int first, std::initializer_list<uint8_t> values) {
        int n = first;
        for (uint8_t v : values) {
            mem->output_mem[n] = v;
            mem->out_ctl[n].update_ms = sys_clock_ms() + n + 1;
            ++n;
        }
    }
    void restamp(int first, int len) {
        for (int n = first; n < first + len; ++n) mem->out_ctl[n].update_ms += 1;
    }
    void touch(int first, int len, uint8_t value) {
        for (int n = first; n < first + len; ++n) {
            mem->out_ctl[n].update_ms += 1;
            mem->touch_state[n] = value;
        }
    }

    // The watch, started and ready (its first line on standard error).
    std::unique_ptr<LiveProgram> start_watch(std::vector<std::string> args) {
        args.insert(args.begin(), xchgdump_path());
        auto w = std::make_unique<LiveProgram>("watch", args);
        std::string first = w->line();
        EXPECT_EQ(first.rfind("xchgdump: watching ", 0), 0u) << first;
        return w;
    }

    // A line without its time.
    static std::string untimed(const std::string &line) {
        size_t close = line.find(") ");
        return line.rfind("(", 0) == 0 && close != std::string::npos ? line.substr(close + 2) : line;
    }

    ProtoMem *mem = nullptr;
};

}  // namespace bxtest
