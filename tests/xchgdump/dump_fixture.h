// The known system state that the dump tests and the manual page's sample
// are shown from, and the parts of the output it gives.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "harness.h"

namespace bxtest {

constexpr int kOwn = 1;

// A system of two protocols.  Protocol 1 has registered five output ranges
// (one empty, two overlapping) and two input ranges; its time stamps, touch
// bytes and state bits are then set as writers would leave them, with some
// supervised bytes past their deadline at the clock reading 1600.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_set(1000);
        system_up(2);
        load_table({{0x10, 0, 0, 1, 0, 4}, {0x11, 0, 4, 1, 4, 1}, {0xab, 0, 8, 1, 8, 2}});
        ASSERT_EQ(protoMemInit(kOwn), 0);
        mem = mem_of(kOwn);
        ASSERT_NE(mem, nullptr);

        uint8_t values[4] = {'G', 'o', '!', 0x7f};
        uint8_t fallback2[2] = {0xaa, 0xbb};
        uint8_t fallback4[4] = {0, 0, 0, 0};
        ASSERT_EQ(register_mem_out(7, 0, 4, BUSXCHG_NOTIFY_ALWAYS, values, 1, 500, 0), 0);   // id 0
        ASSERT_EQ(register_mem_out(7, 4, 1, BUSXCHG_NOTIFY_CHANGED, nullptr, 0, 0, 0), 0);  // id 1
        ASSERT_EQ(register_mem_out(9, 8, 2, BUSXCHG_NOTIFY_PERIODIC, fallback2, 0, 200, 0), 0);  // id 2
        ASSERT_EQ(register_mem_out(9, 16, 0, 0, nullptr, 0, 0, 0), 0);                        // id 3
        ASSERT_EQ(register_mem_out(11, 2, 4, 3, fallback4, 0, 300, 0), 0);                    // id 4
        ASSERT_EQ(register_mem_in(5, 100, 8), 0);                                              // id 5
        ASSERT_EQ(register_mem_in(6, 50, 2), 0);                                               // id 6
        register_mem_done();

        mem->out_ctl[0].update_ms = 900;
        mem->out_ctl[1].update_ms = 1400;
        mem->out_ctl[5].update_ms = 1350;
        mem->touch_state[3] = 1;
        mem->range_pool[0].state = BUSXCHG_STATE_WRITTEN | BUSXCHG_STATE_CHANGED | BUSXCHG_STATE_HIT;
        mem->range_pool[2].state = BUSXCHG_STATE_WRITTEN | BUSXCHG_STATE_QUEUED | BUSXCHG_STATE_HIT;
        mem->range_pool[4].state = BUSXCHG_STATE_HIT;
        mem->output_mem[8] = 0x01;  // expired, and not yet replaced by its fallback 0xaa
        ASSERT_EQ(statusMemWrite(0, 3, "ok\n"), 0);
        ASSERT_EQ(statusMemSet(509, 3, 0xff), 0);
    }

    ProtoMem *mem = nullptr;
};

inline const char kTable[] =
    "exchange table (key 0x999): fieldbus_num 2, max_entry 3\n"
    "  segment: mode 0666, owner root (uid 0), group root (gid 0)\n"
    "  entry  tag       src_protocol  src_offset  dst_protocol  dst_offset  length\n"
    "      0  10                   0           0             1           0       4\n"
    "      1  11                   0           4             1           4       1\n"
    "      2  ab                   0           8             1           8       2\n";

inline const char kProtocol0[] =
    "protocol 0 (key 0x100): ranges_ready 0, supervision_active 0\n"
    "  segment: mode 0666, owner root (uid 0), group root (gid 0)\n"
    "  owner: nobody listens on /var/tmp/ipc_socket.0 (no socket file)\n"
    "  output ranges: none\n"
    "  input ranges: none\n";

inline const char kProtocol1[] =
    "protocol 1 (key 0x101): ranges_ready 1, supervision_active 1\n"
    "  segment: mode 0666, owner root (uid 0), group root (gid 0)\n"
    "  owner: nobody listens on /var/tmp/ipc_socket.1 (no socket file)\n"
    "  output ranges: 5 (ages in ms at clock 1600)\n"
    "       id  start..end    len  owner_key  mode        timeout       age  expired  touched  state\n"
    "        0  0..3            4          7  2 always      mixed       700        2        1  0x13 written,changed,hit\n"
    "        4  2..5            4         11  3 never         300       600        2        1  0x10 hit\n"
    "        1  4..4            1          7  1 changed       300       600        1        0  0x00\n"
    "        2  8..9            2          9  4 periodic      200       600        2        0  0x19 written,queued,hit\n"
    "        3  16..15          0          9  0 never           -         -        -        -  0x00\n"
    "  input ranges: 2\n"
    "       id  start..end    len  owner_key\n"
    "        6  50..51          2          6\n"
    "        5  100..107        8          5\n";

}  // namespace bxtest
