// xchgdump --check: a table of configuration files with the findings
// expected for each, the fieldbus count it checks against, and agreement
// with what the loader loads from the same files.
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "run_xchgdump.h"

using namespace bxtest;

namespace {

// The parentheses pick the count-and-character constructor; with braces the two values would
// become a two-character string.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// n entry lines, each mapping one byte of protocol 0 onto one byte of protocol 1.
std::string one_byte_entries(int n) {
    std::string text;
    // Line i maps input byte i to output byte i, so no two lines share a destination and the
    // overlap check stays quiet. With n = 1024 the last byte is 1023, well inside the 4096-byte
    // output memory.
    for (int i = 0; i < n; ++i) text += "1 0 " + std::to_string(i) + " 1 " + std::to_string(i) + " 1\n";
    return text;
}

// One configuration file and everything the checker must say about it. The name also becomes the
// file name, so it has to be unique in the table and usable in a path.
struct Case {
    const char *name;
    std::string text;
    // Listed in the order they are printed, because the whole output is compared as one string.
    std::vector<std::string> findings;  // "LINE: error: ..." after "FILE:"
    std::string counts;                 // summary after "FILE: ", before the fieldbus count
    // Exit status of the checker: 0 when there are only warnings or nothing at all, 1 as soon as
    // one finding is an error.
    int status;
};

std::vector<Case> cases() {
    const std::string padded_entry = "1 0 0 1 0 4" + repeat(' ', 255 - 11) + "2 0 8 1 8 2\n";
    return {
        {"clean",
         "# tag src_protocol src_offset dst_protocol dst_offset length\n"
         "\n"
         "0x10 0 0 1 0 4\n"
         "11\t0 4 1 4 1   text after the numbers\n"
         "1 1 0 0 0 4",  // no newline at the end
         {},
         "3 entries, 0 errors, 0 warnings",
         0},
        {"skipped",
         "1 0 0 1 16\n"
         "  # indented\n"
         "set x = 1\n"
         "\t \r\n"
         "1 0 0 1 0 4\n"
         "12 0 zero 1 0 4\n",
         {"1: warning: line skipped: it holds 5 of the 6 numbers of an entry: length is missing",
          "2: warning: line skipped: '#' starts a comment only as the first character of a line",
          "3: warning: line skipped: it holds no entry (a hexadecimal tag and five decimal numbers): 'set' is not "
          "a hexadecimal number for tag",
          "6: warning: line skipped: it holds 2 of the 6 numbers of an entry: 'zero' is not a decimal number for "
          "src_offset"},
         "1 entry, 0 errors, 4 warnings",
         0},
        {"skipped_tokens",
         "1 0 0\n"
         "1 0 0 1 0x10 4\n"
         "g 0 0 1 0 4\n"
         "1 0 0 1 0 " + repeat('x', 30) + "\n",
         {"1: warning: line skipped: it holds 3 of the 6 numbers of an entry: dst_protocol to length are missing",
          "2: warning: line skipped: it holds 5 of the 6 numbers of an entry: 'x10' is not a decimal number for "
          "length",
          "3: warning: line skipped: it holds no entry (a hexadecimal tag and five decimal numbers): 'g' is not a "
          "hexadecimal number for tag",
          "4: warning: line skipped: it holds 5 of the 6 numbers of an entry: 'xxxxxxxxxxxxxxxxxxxx...' is not a "
          "decimal number for length"},
         "0 entries, 0 errors, 4 warnings",
         0},
        {"same_protocol",
         "1 1 0 1 0 4\n"
         "2 0 0 1 8 4\n",
         {"1: warning: src_protocol and dst_protocol are both 1: the protocol writes into its own output memory and "
          "notifies itself, which holds it while it writes"},
         "2 entries, 0 errors, 1 warning",
         0},
        {"negative",
         "1 0 -1 1 0 4\n"
         "2 0 0 1 -4 -2\n"
         "-3 -1 0 -1 0 1\n",
         {"1: error: negative src_offset -1", "2: error: negative dst_offset -4", "2: error: negative length -2",
          "3: error: negative src_protocol -1", "3: error: negative dst_protocol -1"},
         "3 entries, 5 errors, 0 warnings",
         1},
        {"past_the_end",
         "1 1 0 0 4092 4\n"
         "2 0 0 1 4090 7\n"
         "3 0 0 1 5000 1\n"
         "4 0 0 1 2147483647 2\n",
         {"2: error: destination bytes 4090..4096 run past the 4096-byte output memory",
          "3: error: destination bytes 5000..5000 run past the 4096-byte output memory",
          "4: error: destination bytes 2147483647..2147483648 run past the 4096-byte output memory"},
         "4 entries, 3 errors, 0 warnings",
         1},
        {"protocols",
         "1 2 0 1 0 4\n"
         "2 0 0 2 0 4\n"
         "3 0 0 6 0 4\n",
         {"1: error: src_protocol 2 is not below the fieldbus count 2: no protocol writes this input",
          "2: error: dst_protocol 2 is not below the fieldbus count 2: the entry is never applied",
          "3: error: dst_protocol 6 is not below the fieldbus count 2: the entry is never applied"},
         "3 entries, 3 errors, 0 warnings",
         1},
        {"overlap",
         "1 0 0 1 0 8\n"     // 1: bytes 0..7 of protocol 1 from input 0..7
         "2 0 100 1 4 8\n"   // 2: 4..11 from 100..107
         "3 0 4 1 4 2\n"     // 3: 4..5 from 4..5, as line 1 maps them
         "4 1 0 1 0 2\n"     // 4: 0..1 from protocol 1
         "5 0 0 0 0 8\n"     // 5: another destination protocol
         "6 0 0 1 0 8\n"     // 6: line 1 again
         "7 0 50 1 12 4\n"   // 7: next to line 2, not over it
         "8 0 9 1 0 0\n",    // 8: no bytes
         {"2: error: destination bytes 4..7 of protocol 1 are also written by line 1, from another source",
          "3: error: destination bytes 4..5 of protocol 1 are also written by line 2, from another source",
          "4: warning: src_protocol and dst_protocol are both 1: the protocol writes into its own output memory and "
          "notifies itself, which holds it while it writes",
          "4: error: destination bytes 0..1 of protocol 1 are also written by line 1, from another source",
          "5: warning: src_protocol and dst_protocol are both 0: the protocol writes into its own output memory and "
          "notifies itself, which holds it while it writes",
          "6: error: destination bytes 4..7 of protocol 1 are also written by line 2, from another source",
          "6: error: destination bytes 0..1 of protocol 1 are also written by line 4, from another source"},
         "8 entries, 5 errors, 2 warnings",
         1},
        {"long_lines",
         padded_entry +                                       // 1: two entries
             "#" + repeat('x', 254) + "3 0 16 1 16 2\n" +     // 2: a comment that ends in an entry
             "#" + repeat('x', 254) + "\n" +                  // 3: exactly 255 characters
             repeat('x', 255) + "\n" +                        // 4: 255 characters of no entry
             "#" + repeat('y', 254) + repeat('z', 255) + "tail\n" +  // 5: three pieces
             "#" + repeat('x', 253) + "\r\n",                 // 6: 255 with the carriage return
         {"1: warning: line longer than 255 characters: the loader reads it in 2 pieces and parses each as a line "
          "of its own",
          "2: warning: line longer than 255 characters: the loader reads it in 2 pieces and parses each as a line "
          "of its own",
          "4: warning: line skipped: it holds no entry (a hexadecimal tag and five decimal numbers): "
          "'xxxxxxxxxxxxxxxxxxxx...' is not a hexadecimal number for tag",
          "5: warning: line longer than 255 characters: the loader reads it in 3 pieces and parses each as a line "
          "of its own"},
         "3 entries, 0 errors, 4 warnings",
         0},
        {"too_many",
         "# more entries than the table holds\n" + one_byte_entries(1024) + "1 0 0 1 0 1\n" +
             "ignored\n-1 -1 -1 -1 -1 -1\n",
         {"1026: error: more than 1024 entries, the rest is ignored"},
         "1024 entries, 1 error, 0 warnings",
         1},
        {"exactly_full", one_byte_entries(1024), {}, "1024 entries, 0 errors, 0 warnings", 0},
    };
}

// Builds the complete standard output: the findings, then the summary. The fieldbus argument
// carries both the count and where it came from, such as "2 from --fieldbus".
std::string expected_output(const std::string &path, const Case &c, const std::string &fieldbus) {
    std::string out;
    // A finding starts with its line number, so a bare colon completes the FILE:LINE: prefix. The
    // summary below has a space after the colon instead, which is how CountsWhatTheLoaderLoads
    // tells it apart.
    for (const auto &f : c.findings) out += path + ":" + f + "\n";
    return out + path + ": " + c.counts + " (fieldbus count " + fieldbus + ")\n";
}

TEST(Check, FindingsOfEachConfiguration) {
    for (const Case &c : cases()) {
        std::string path = write_temp_file(std::string(c.name) + ".cfg", c.text);
        ASSERT_FALSE(path.empty());
        RunResult r = xchgdump({"--check", path, "--fieldbus", "2"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        // Comparing the full text also catches an extra finding, a missing one or a changed order.
        // As an EXPECT it lets the remaining rows run after a mismatch.
        EXPECT_EQ(r.out, expected_output(path, c, "2 from --fieldbus")) << c.name;
    }
}

// The count of entries the checker reports is what the loader stores.
TEST(Check, CountsWhatTheLoaderLoads) {
    for (const Case &c : cases()) {
        std::string path = write_temp_file(std::string(c.name) + ".cfg", c.text);
        RunResult check = xchgdump({"--check", path, "--fieldbus", "2"});
        // The last "FILE: " with a space is the summary, since findings have a digit after the
        // colon. Adding the path length and 2 skips to the entry count.
        std::string summary = check.out.substr(check.out.rfind(path + ": ") + path.size() + 2);
        // atoi stops at the first non-digit, so "3 entries, 5 errors, 0 warnings" gives 3.
        int checked = std::atoi(summary.c_str());

        RunResult load = run_program({xchgload_path(), "-c", path}, {"SYSSVC_FIELDBUS_NUM=2"});
        // The loader must succeed even on the files for which the checker returns 1: it stores
        // negative or out-of-range entries as they are, and they count towards max_entry.
        ASSERT_EQ(load.status, 0) << c.name << load.err;
        // Without IPC_CREAT this finds only a segment that already exists, so it fails if the
        // loader left no table.
        int id = shmget(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, 0);
        ASSERT_GE(id, 0);
        auto *table = static_cast<const ProtoExchgTable *>(shmat(id, nullptr, SHM_RDONLY));
        // shmat reports failure as -1, not as a null pointer.
        ASSERT_NE(table, reinterpret_cast<const void *>(-1));
        EXPECT_EQ(table->max_entry, checked) << c.name;
        // Detaches this row's mapping so that mappings do not pile up over the loop; the segment
        // itself stays.
        shmdt(table);
    }
}

// Zero is a valid count, not a request for the default. No protocol number is below it, so the
// single entry gives two errors, source first.
TEST(Check, FieldbusCountZeroRefusesEveryProtocol) {
    std::string path = write_temp_file("zero.cfg", "1 0 0 1 0 4\n");
    RunResult r = xchgdump({"--check", path, "--fieldbus", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, path + ":1: error: src_protocol 0 is not below the fieldbus count 0: no protocol writes this input\n" +
                         path + ":1: error: dst_protocol 1 is not below the fieldbus count 0: the entry is never applied\n" +
                         path + ": 1 entry, 2 errors, 0 warnings (fieldbus count 0 from --fieldbus)\n");
}

// Protocol 5 is the highest that passes under the default of 6. This needs no shared table to
// exist when it runs, because a live table would supply the count instead.
TEST(Check, FieldbusCountDefaultsToSixWithoutALiveTable) {
    std::string path = write_temp_file("five.cfg", "1 0 0 5 0 4\n");
    RunResult r = xchgdump({"--check", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, path + ": 1 entry, 0 errors, 0 warnings (fieldbus count 6 by default: no live table)\n");
}

TEST(Check, FieldbusCountComesFromTheLiveTable) {
    // The table has to be up before the checker runs. The same entry that passes under the default
    // of 6 now fails, as 5 is not below 3.
    system_up(3);
    std::string path = write_temp_file("five.cfg", "1 0 0 5 0 4\n");
    RunResult r = xchgdump({"--check", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, path + ":1: error: dst_protocol 5 is not below the fieldbus count 3: the entry is never applied\n" +
                         path + ": 1 entry, 1 error, 0 warnings (fieldbus count 3 from the live table)\n");

    // The option wins over the live table, which still says 3.
    r = xchgdump({"--check", path, "--fieldbus", "6"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path + ": 1 entry, 0 errors, 0 warnings (fieldbus count 6 from --fieldbus)\n");
}

// Status 2 means the file was not checked at all, as opposed to 1 for a file with errors. Standard
// output stays empty, without even a summary.
TEST(Check, FileThatCannotBeReadIsStatusTwo) {
    RunResult r = xchgdump({"--check", "/var/tmp/none.cfg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xchgdump: cannot open /var/tmp/none.cfg: No such file or directory\n");

    // A directory can be opened for reading on Linux and fails only at the first read, so this
    // reaches the second message.
    r = xchgdump({"--check", "/var/tmp"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xchgdump: cannot read /var/tmp: Is a directory\n");
}


// Numbers that do not fit in 32 bits are errors that name what the loader
// stores; the loader of this build stores exactly that.
TEST(Check, NumbersBeyond32BitsAreErrorsWithTheStoredValue) {
    // With a 64-bit long the low 32 bits are kept: 4294967296 is 2^32 and becomes 0, and
    // -2147483649 becomes 2147483647. A value beyond even 64 bits is first clamped to the largest
    // long, whose low half is all ones, hence -1. With a 32-bit long the clamp happens at the
    // 32-bit limits, or at 0xffffffff for the unsigned tag.
    const struct {
        const char *line;
        int word;              // of the entry: 0 tag .. 5 length
        const char *finding;   // after "FILE:1: error: "
        // Unsigned, so that signed fields and the tag can be compared alike as bit patterns;
        // -2147483648 is written 0x80000000.
        uint32_t on64, on32;   // what the loader stores with a 64-bit and a 32-bit long
    } cases[] = {
        {"1 0 0 1 4294967296 1", 4,
         "dst_offset 4294967296 does not fit in 32 bits: the loader stores 0 on a 64-bit system, 2147483647 on a "
         "32-bit one",
         0, 2147483647u},
        {"2 0 -2147483649 1 0 1", 2,
         "src_offset -2147483649 does not fit in 32 bits: the loader stores 2147483647 on a 64-bit system, "
         "-2147483648 on a 32-bit one",
         2147483647u, 0x80000000u},
        {"3 0 99999999999999999999 1 0 1", 2,
         "src_offset 99999999999999999999 does not fit in 32 bits: the loader stores -1 on a 64-bit system, "
         "2147483647 on a 32-bit one",
         0xffffffffu, 2147483647u},
        {"0x123456789 0 0 1 8 1", 0,
         "tag 0x123456789 does not fit in 32 bits: the loader stores 0x23456789 on a 64-bit system, 0xffffffff on a "
         "32-bit one",
         0x23456789u, 0xffffffffu},
        {"4 0 0 1 9 2147483648", 5,
         "length 2147483648 does not fit in 32 bits: the loader stores -2147483648 on a 64-bit system, 2147483647 "
         "on a 32-bit one",
         0x80000000u, 2147483647u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string path = write_temp_file("width.cfg", std::string(c.line) + "\n");
        RunResult r = xchgdump({"--check", path, "--fieldbus-num", "2"});
        EXPECT_EQ(r.status, 1);
        // Only the first line of output is compared; the summary and whatever else follows it are
        // left out.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), path + ":1: error: " + c.finding);

        ASSERT_EQ(run_program({xchgload_path(), "-c", path}, {"SYSSVC_FIELDBUS_NUM=2"}).status, 0);
        ProtoExchgTable *table = reinterpret_cast<ProtoExchgTable *>(
            shmat(shmget(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE, 0666), nullptr, SHM_RDONLY));
        // Covers both calls: a failed shmget passes -1 to shmat, which then fails as well.
        ASSERT_NE(table, reinterpret_cast<ProtoExchgTable *>(-1));
        int32_t words[6];
        // Reads the first entry as six 32-bit words, relying on the table keeping them in the
        // order of the file's columns. A change to the entry layout must be followed here and in
        // the word indexes above.
        std::memcpy(words, &table->entries[0], sizeof words);
        // The width of long in this test stands for the loader's, so both must be built for the
        // same word size.
        EXPECT_EQ(static_cast<uint32_t>(words[c.word]), sizeof(long) == 8 ? c.on64 : c.on32);
        shmdt(table);
    }
}

// Strict mode changes the severity, not the parsing: the short line is still skipped and the count
// stays at 1 entry, but its finding is printed and counted as an error and the status becomes 1.
TEST(Check, StrictCountsWarningsAsErrors) {
    const std::string path = write_temp_file("strict.cfg", "1 0 0 1 16\n1 0 0 1 0 4\n");
    RunResult lax = xchgdump({"--check", path, "--fieldbus-num", "2"});
    EXPECT_EQ(lax.status, 0);
    RunResult strict = xchgdump({"--check", path, "--fieldbus-num", "2", "--strict"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, path + ":1: error: line skipped: it holds 5 of the 6 numbers of an entry: length is missing\n" +
                              path + ": 1 entry, 1 error, 0 warnings (fieldbus count 2 from --fieldbus-num)\n");
    const std::string clean = write_temp_file("clean.cfg", "# only entries\n1 0 0 1 0 4\n");
    // With nothing to report, strict mode still returns 0.
    EXPECT_EQ(xchgdump({"--check", clean, "--strict"}).status, 0);
    RunResult alone = xchgdump({"--strict"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.err.find("--strict goes with --check"), std::string::npos);
}

// The entry writes to protocol 3, so a count of 3 refuses it and 4 accepts it; the status shows
// that the value was really used. The summary must repeat the spelling given on the command line.
// The row without arguments needs no live table.
TEST(Check, FieldbusNumIsTheDocumentedSpellingOfTheCount) {
    const std::string path = write_temp_file("count.cfg", "1 0 0 3 0 4\n");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string from;
    } cases[] = {
        {{"--fieldbus-num", "3"}, 1, "3 from --fieldbus-num"},
        {{"--fieldbus-num=4"}, 0, "4 from --fieldbus-num"},
        {{"--fieldbus", "3"}, 1, "3 from --fieldbus"},
        {{}, 0, "6 by default: no live table"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--check", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = xchgdump(args);
        EXPECT_EQ(r.status, c.status) << c.from;
        // The closing parenthesis and newline pin the end of the summary, so extra text after the
        // source would fail.
        EXPECT_NE(r.out.find("(fieldbus count " + c.from + ")\n"), std::string::npos) << r.out;
    }
    // 7 is just past the accepted range of 0 to 6. A bad argument gives status 1, not the 2 of an
    // unreadable file.
    RunResult bad = xchgdump({"--check", path, "--fieldbus-num", "7"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad --fieldbus-num '7': a number from 0 to 6"), std::string::npos);
}

// One endless line costs the memory of one piece, not of the line.
TEST(Check, MemoryStaysBoundedOnAnEndlessLine) {
    const std::string small = write_temp_file("small.cfg", "1 0 0 1 0 4\n");
    // 32 MB on one line with no newline. It is blank up to the final x, so nothing before the last
    // character settles what the line holds.
    std::string big_text(32 << 20, ' ');  // kept in pieces, as before, it took some 80 MB
    big_text.back() = 'x';
    const std::string big = write_temp_file("big.cfg", big_text);
    big_text.clear();
    // clear() alone keeps the capacity. The buffer is released before either child starts, because
    // on Linux the peak of a forked child can include memory it shared with its parent before
    // exec.
    big_text.shrink_to_fit();
    // Runs the checker on one file and returns its peak resident memory in kB, or -1 if the wait
    // fails. wait4 gives the usage of this child alone, whereas RUSAGE_CHILDREN would give the
    // largest of all children waited for. It also reaps the child, so nothing else may wait for
    // it.
    auto peak_kb = [](const std::string &path) {
        Child c = start_program({xchgdump_path(), "--check", path}, {}, "/var/tmp/check.out");
        int st = 0;
        rusage ru{};
        if (wait4(c.pid, &st, 0, &ru) != c.pid) return -1L;
        return static_cast<long>(ru.ru_maxrss);
    };
    // The small file measures what the program needs anyway, so that only the growth caused by the
    // long line is judged.
    const long base = peak_kb(small);
    const long endless = peak_kb(big);
    ASSERT_GT(base, 0);
    // The margin is 8 MB, a quarter of the line's 32 MB: noise between runs fits in it, a copy of
    // the whole line does not.
    EXPECT_LT(endless - base, 8 * 1024) << "peak " << endless << " kB against " << base << " kB";
}

}  // namespace
