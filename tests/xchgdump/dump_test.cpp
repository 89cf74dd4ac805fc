// xchgdump on a known system state: the output byte for byte, and that the
// tool leaves every segment exactly as it found it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "dump_fixture.h"
#include "run_xchgdump.h"
#include "shm/segment.h"

using namespace bxtest;

namespace {

// The expected ages follow from the fixture's stamps. Range 0 covers bytes 0..3: byte 0 was
// stamped at 900 and byte 1 at 1400, while bytes 2 and 3 kept 1000, so at 1600 the ages are 700,
// 200, 600 and 600. The row shows the oldest, 700. Bytes 0 and 2 count as expired; byte 3 counts
// as touched and not as expired. The timeout reads mixed because range 4 overlaps bytes 2 and 3
// with 300 instead of 500.
TEST_F(DumpTest, ShowsTableAndEveryProtocolByteForByte) {
    // A fixed reading keeps the age and expired columns repeatable; without --now they would
    // depend on the real clock.
    RunResult r = xchgdump({"--now", "1600"});
    EXPECT_EQ(r.status, 0);
    // The expected parts carry no blank lines of their own, so the separators are added here: one
    // between the table and each protocol.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kTable) + "\n" + kProtocol0 + "\n" + kProtocol1);
}

// With -p only the chosen protocol follows the table. Dumps come out grouped, output memory before
// status memory, each group in command-line order, although the options are interleaved here.
TEST_F(DumpTest, OneProtocolWithHexDumpsOfOutputAndStatusMemory) {
    // The ranges pick the edges: 20 bytes need a second, padded row, 4095:1 is the last byte of
    // output memory, 0x1f8:8 ends at the last status byte, 511, and 0:0 is a valid empty dump that
    // gives a line but no rows.
    RunResult r = xchgdump({"-p", "1", "--now=1600", "--out", "0:20", "--status", "0x1f8:8", "--out", "4095:1",
                            "--status", "0:0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Row labels start at the requested offset and are not rounded down to 16. Byte 0x7f is shown
    // as a dot, and the three ff bytes are the ones the fixture set at 509..511.
    EXPECT_EQ(r.out, std::string(kTable) + "\n" + kProtocol1 +
                         "  output memory 0x0000..0x0013 (20 bytes):\n"
                         "    0000  47 6f 21 7f 00 00 00 00  01 00 00 00 00 00 00 00  |Go!.............|\n"
                         "    0010  00 00 00 00                                       |....|\n"
                         "  output memory 0x0fff..0x0fff (1 byte):\n"
                         "    0fff  00                                                |.|\n"
                         "  status memory 0x01f8..0x01ff (8 bytes):\n"
                         "    01f8  00 00 00 00 00 ff ff ff                           |........|\n"
                         "  status memory at 0x0000: 0 bytes\n");
}

// No --now is needed, since the table part holds no ages.
TEST_F(DumpTest, TableOnly) {
    RunResult r = xchgdump({"--table-only"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kTable);
}

// The order matters: the snapshots are taken after the fixture's last store and compared before
// the supervised read at the end, which itself changes the segment.
TEST_F(DumpTest, ChangesNothingInAnySegment) {
    // Byte 8 must still hold its expired value here. If it already held the fallback, a tool that
    // stored fallbacks would go unnoticed.
    ASSERT_EQ(mem->output_mem[8], 0x01);
    Snapshot table(gProtoExchgTablePtr, sizeof(ProtoExchgTable));
    Snapshot mem0(mem_of(0), sizeof(ProtoMem));
    Snapshot mem1(mem, sizeof(ProtoMem));
    // The forms cover the different paths through the tool. At 100000 even the latest stamp, 1400,
    // is far past each timeout, and that run also dumps both memories in full.
    const std::vector<std::vector<std::string>> runs = {
        {},  // the real clock
        {"--now", "1600"},
        {"--now", "100000", "--out", "0:4096", "--status", "0:512"},
        {"-p", "1", "--now", "1600"},
        {"--check", write_temp_file("t.cfg", "1 0 0 1 0 4\n")},
    };
    for (const auto &args : runs) {
        RunResult r = xchgdump(args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // A first change of -1 means that no byte differs from the snapshot.
    EXPECT_EQ(table.first_change(), -1);
    EXPECT_EQ(mem0.first_change(), -1);
    EXPECT_EQ(mem1.first_change(), -1);
    // The expired byte keeps its value: no fallback was stored.
    EXPECT_EQ(mem->output_mem[8], 0x01);

    // Whereas the owner's supervised read does replace it.
    clock_set(1600);
    // The counter-check: byte 8 was stamped at 1000 with a timeout of 200, so at 1600 it is 600 ms
    // old and the read must give 0xaa, the first fallback byte of range 2.
    uint8_t byte = 0;
    EXPECT_EQ(outputMemRead(8, 1, &byte, nullptr), 1);
    EXPECT_EQ(byte, 0xaa);
}

// A time stamp 16 ms before the clock passes from the largest positive to
// the most negative value and a reading 16 ms after it are 32 ms apart,
// whichever way the reading is written.
TEST(DumpClock, AgesAcrossTheWrapOfTheClock) {
    // The clock is set before the registration because byte 0 keeps the stamp it gets there,
    // 2147483632.
    clock_set(INT32_MAX - 15);
    system_up(1);
    ASSERT_EQ(protoMemInit(0), 0);
    uint8_t fallback[2] = {0, 0};
    ASSERT_EQ(register_mem_out(1, 0, 2, BUSXCHG_NOTIFY_ALWAYS, fallback, 0, 20, 0), 0);
    mem_of(0)->out_ctl[1].update_ms = INT32_MIN + 10;  // 26 ms later: fresh at the reading
    // Byte 0 is 32 ms old, past its timeout of 20, and byte 1 is 6 ms old, so just one byte is
    // expired. Ages have to be taken modulo 2^32; a plain signed difference would overflow.
    const std::string row =
        "        0  0..1            2          1  2 always         20        32        1        0  0x00\n";
    // All three spellings are the same 32 bits: 2147483664 is 0x80000010, and less 2^32 it is
    // -2147483632, the form the tool prints.
    for (const char *now : {"2147483664", "-2147483632", "0x80000010"}) {
        RunResult r = xchgdump({"--now", now, "-p", "0"});
        EXPECT_EQ(r.status, 0) << now;
        EXPECT_NE(r.out.find("  output ranges: 1 (ages in ms at clock -2147483632)\n"), std::string::npos)
            << now << "\n" << r.out;
        EXPECT_NE(r.out.find(row), std::string::npos) << now << "\n" << r.out;
    }
}

// Lists that do not end, or end in a link that names no descriptor, are shown
// as damaged instead of being followed.
TEST(DumpDamage, BoundedWalkOfDamagedLists) {
    system_up(1);
    ASSERT_EQ(protoMemInit(0), 0);
    ASSERT_EQ(register_mem_out(1, 0, 1, BUSXCHG_NOTIFY_ALWAYS, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(register_mem_in(2, 10, 1), 0);
    ProtoMem *mem = mem_of(0);
    // Links are offsets, not pointers. The walk has to stop by count, so the one descriptor is
    // listed 4096 times before the damage line.
    mem->range_pool[0].link = busxchg::seg::range_off(0);  // a cycle of one
    mem->range_pool[1].link = 0x1234;                      // inside no pool

    RunResult r = xchgdump({"--now", "0"});
    // Damage in a list is part of the report and does not make the run fail.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  output ranges: 4096 (ages in ms at clock 0)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    the list goes on past 4096 ranges: the list is damaged\n"), std::string::npos);
    EXPECT_NE(r.out.find("  input ranges: 1\n"
                         "       id  start..end    len  owner_key\n"
                         "        1  10..10          1          2\n"
                         "    the list goes on at offset 0x1234, which is no range descriptor: the list is damaged\n"),
              std::string::npos)
        << r.out;
}

// ---- segments that are missing or not what they should be ----

TEST(DumpMissing, NoTableIsAClearErrorWithStatusTwo) {
    const std::string message = "xchgdump: no exchange table (key 0x999): has xchgload run?\n";
    // This test creates no segment. Each form needs the table first, so each must stop with the
    // same message before it prints anything.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-t"}, {"-p", "0", "--out", "0:1"}}) {
        RunResult r = xchgdump(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
    }
}

TEST(DumpMissing, TableOfAnotherSizeIsNamed) {
    // IPC_EXCL makes the call fail if a segment with this key already exists, so the 100 bytes are
    // known to be this test's own.
    ASSERT_GE(shmget(BUSXCHG_TABLE_KEY, 100, IPC_CREAT | IPC_EXCL | 0666), 0);
    RunResult r = xchgdump({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xchgdump: cannot read the exchange table (key 0x999): the segment with this key has another size\n");
}

// The failure is reported twice: as a message on standard error and as a short section in its
// place on standard output. The status is 2 even though the other protocols were shown.
TEST(DumpMissing, MissingProtocolMemoryIsReportedAndTheOthersShown) {
    system_up(2);
    gProtoExchgTablePtr->fieldbus_num = 3;  // protocol 2 was never created
    RunResult r = xchgdump({"--now", "0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "xchgdump: no protocol memory for protocol 2 (key 0x102)\n");
    EXPECT_NE(r.out.find("\nprotocol 0 (key 0x100): ranges_ready 0, supervision_active 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nprotocol 1 (key 0x101): ranges_ready 0, supervision_active 0\n"), std::string::npos);
    const std::string last = "\nprotocol 2 (key 0x102): no segment\n";
    // Without this check a shorter output would make the unsigned subtraction wrap around and
    // substr throw.
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

// Protocol 2 passes the command line's limit of 0 to 5 but not this system's count. That is known
// only once the table is read, hence status 2 and not 1.
TEST(DumpMissing, ProtocolOutsideTheSystem) {
    system_up(2);
    RunResult r = xchgdump({"-p", "2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xchgdump: protocol 2 is not in this system (fieldbus_num 2)\n");
}

// The heading prints the counts as stored; only the loops over protocols and entries are bounded.
// A negative max_entry counts as no entries.
TEST(DumpTable, CorruptCountsAreBounded) {
    system_up(1);
    gProtoExchgTablePtr->fieldbus_num = 9;
    gProtoExchgTablePtr->max_entry = -1;
    RunResult r = xchgdump({"-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "exchange table (key 0x999): fieldbus_num 9, max_entry -1\n"
              "  segment: mode 0666, owner root (uid 0), group root (gid 0)\n"
              "  fieldbus_num is above 6: protocols 0..5 are shown\n"
              "  no entries\n");

    gProtoExchgTablePtr->max_entry = 5000;
    r = xchgdump({"-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  max_entry is above 1024: the 1024 entries of the table are shown\n"), std::string::npos);
    // Entry numbers run from 0, so 1023 must be the last row and 1024 must not appear.
    EXPECT_NE(r.out.find("\n   1023  0   "), std::string::npos);
    EXPECT_EQ(r.out.find("\n   1024  "), std::string::npos);
}

// ---- the command line ----

TEST(DumpUsage, HelpGoesToStandardOutput) {
    // The shortened --hel works because getopt_long takes any unambiguous beginning of a long
    // option.
    for (const char *opt : {"-h", "--help", "--hel"}) {
        RunResult r = xchgdump({opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(r.out.rfind("Usage: xchgdump ", 0), 0u) << r.out;
    }
}

TEST(DumpUsage, BadCommandLinesGiveAMessageAndTheUsageWithStatusOne) {
    // With a system up, a missing table cannot be the reason for a failure.
    system_up(2);
    const std::string help = xchgdump({"--help"}).out;
    // Messages from getopt_long itself begin with the program's path as it was started, whereas
    // the tool's own begin with its plain name.
    const std::string prog = xchgdump_path();
    // Several cases lie one step past a limit: 4090 + 7 is 4097, 4294967296 is 2^32, and
    // -2147483649 is one below the smallest 32-bit value.
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"-p", "6"}, "xchgdump: bad protocol '6': a number from 0 to 5"},
        {{"-p", "-1"}, "xchgdump: bad protocol '-1': a number from 0 to 5"},
        {{"-p", "1x"}, "xchgdump: bad protocol '1x': a number from 0 to 5"},
        {{"-p", ""}, "xchgdump: bad protocol '': a number from 0 to 5"},
        {{"--out", "4090:7"}, "xchgdump: bad --out '4090:7': OFF:LEN with OFF + LEN at most 4096"},
        {{"--out", "5"}, "xchgdump: bad --out '5': OFF:LEN with OFF + LEN at most 4096"},
        {{"--out", "-1:4"}, "xchgdump: bad --out '-1:4': OFF:LEN with OFF + LEN at most 4096"},
        {{"--out", "0:"}, "xchgdump: bad --out '0:': OFF:LEN with OFF + LEN at most 4096"},
        {{"--status", "0:513"}, "xchgdump: bad --status '0:513': OFF:LEN with OFF + LEN at most 512"},
        {{"--now", "abc"}, "xchgdump: bad --now 'abc': a 32-bit clock reading in ms"},
        {{"--now", "4294967296"}, "xchgdump: bad --now '4294967296': a 32-bit clock reading in ms"},
        {{"--now", "-2147483649"}, "xchgdump: bad --now '-2147483649': a 32-bit clock reading in ms"},
        {{"--fieldbus", "7", "--check", "x"}, "xchgdump: bad --fieldbus '7': a number from 0 to 6"},
        {{"--fieldbus", "2"}, "xchgdump: --fieldbus goes with --check"},
        {{"--check", "x", "-p", "1"}, "xchgdump: --check takes no -p, -t, --out, --status or --now"},
        {{"--check", "x", "--now", "1"}, "xchgdump: --check takes no -p, -t, --out, --status or --now"},
        {{"--check", ""}, "xchgdump: --check needs a file name"},
        {{"-t", "--out", "0:1"}, "xchgdump: --table-only takes no -p, --out or --status"},
        {{"-t", "-p", "0"}, "xchgdump: --table-only takes no -p, --out or --status"},
        {{"extra"}, "xchgdump: unexpected argument 'extra'"},
        {{"--bogus"}, prog + ": unrecognized option '--bogus'"},
        {{"-p"}, prog + ": option requires an argument -- 'p'"},
        {{"--out"}, prog + ": option '--out' requires an argument"},
    };
    for (const Case &c : cases) {
        std::string shown;
        // The brackets keep an empty argument visible in a failure message.
        for (const auto &a : c.args) shown += "[" + a + "] ";
        RunResult r = xchgdump(c.args);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.first_line + "\n" + help) << shown;
    }
}

}  // namespace
