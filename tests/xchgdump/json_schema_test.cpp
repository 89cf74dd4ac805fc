// The JSON forms of xchgdump, read back with Python's json module and
// checked against the schema of the manual page.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "dump_fixture.h"
#include "run_xchgdump.h"
#include "watch_fixture.h"

using namespace bxtest;

namespace {

// The schema of the manual page, as Python checks; prints what it found
// wrong, or a short summary of what it read.
const char kChecker[] = R"PY(
import json, sys

def need(cond, what):
    if not cond:
        print("schema: " + what)
        sys.exit(1)

def is_int(v): return isinstance(v, int) and not isinstance(v, bool)
def int_or_null(v): return v is None or is_int(v)

def check_range(r, output):
    keys = {"id", "start", "end", "len", "owner_key"}
    if output:
        keys |= {"mode", "mode_name", "timeout", "age", "expired", "touched", "state", "state_bits"}
    need(set(r) == keys, "range keys %s" % sorted(r))
    for k in ("id", "start", "end", "len", "owner_key"):
        need(is_int(r[k]), k)
    need(r["len"] == r["end"] - r["start"] + 1, "len")
    if output:
        need(is_int(r["mode"]) and r["mode_name"] in ("changed", "always", "periodic", "never"), "mode")
        need(r["timeout"] is None or r["timeout"] == "mixed" or is_int(r["timeout"]), "timeout")
        for k in ("age", "expired", "touched"):
            need(int_or_null(r[k]), k)
        need(is_int(r["state"]) and all(b in ("written", "changed", "queued", "hit") for b in r["state_bits"]),
             "state")

def check_access(a):
    need(a is None or set(a) == {"mode", "uid", "gid", "group"}, "access keys")
    if a is not None:
        need(isinstance(a["mode"], str) and len(a["mode"]) == 4 and int(a["mode"], 8) < 0o1000, "access mode")
        need(is_int(a["uid"]) and is_int(a["gid"]), "access ids")
        need(a["group"] is None or isinstance(a["group"], str), "access group")

def check_dump(doc):
    need(set(doc) == {"clock", "table", "protocols"}, "document keys")
    need(is_int(doc["clock"]), "clock")
    t = doc["table"]
    need(set(t) == {"key", "access", "fieldbus_num", "max_entry", "entries"}, "table keys")
    check_access(t["access"])
    for e in t["entries"]:
        need(set(e) == {"entry", "tag", "src_protocol", "src_offset", "dst_protocol", "dst_offset", "length"},
             "entry keys")
        need(all(is_int(v) for v in e.values()), "entry values")
    for p in doc["protocols"]:
        need(is_int(p["protocol"]) and is_int(p["key"]), "protocol")
        check_access(p["access"])
        if p["error"] is not None:
            need(set(p) == {"protocol", "key", "access", "listening", "error"} and isinstance(p["error"], str), "protocol error")
            continue
        need(p["listening"] is None or isinstance(p["listening"], bool), "listening")
        need(set(p) == {"protocol", "key", "access", "listening", "error", "ranges_ready", "supervision_active", "output_ranges",
                        "output_damage", "input_ranges", "input_damage", "output_dumps", "status_dumps"},
             "protocol keys %s" % sorted(p))
        for r in p["output_ranges"]: check_range(r, True)
        for r in p["input_ranges"]: check_range(r, False)
        for d in p["output_dumps"] + p["status_dumps"]:
            need(set(d) == {"offset", "len", "hex"} and len(d["hex"]) == 2 * d["len"], "dump")
            bytes.fromhex(d["hex"])
        need(all(isinstance(s, str) for s in p["output_damage"] + p["input_damage"]), "damage")

def check_change(c):
    if "listening" in c:
        need(set(c) == {"time_us", "protocol", "listening", "socket_file"}, "liveness keys %s" % sorted(c))
        need(c["listening"] is None or isinstance(c["listening"], bool), "listening")
        return
    need(set(c) == {"time_us", "protocol", "first", "last", "kind", "touch_state", "bytes", "ranges", "timeout",
                    "supervised", "expired", "touched"}, "change keys %s" % sorted(c))
    need(c["kind"] in ("write", "touch", "fallback", "set"), "kind")
    need(int_or_null(c["touch_state"]) and (c["touch_state"] is None or c["kind"] == "touch"), "touch_state")
    need(len(bytes.fromhex(c["bytes"])) == c["last"] - c["first"] + 1, "bytes")
    for r in c["ranges"]:
        need(set(r) == {"id", "owner_key", "mode"} and all(is_int(v) for v in r.values()), "change range")
    need(c["timeout"] is None or c["timeout"] == "mixed" or is_int(c["timeout"]), "change timeout")
    need(isinstance(c["supervised"], bool) and is_int(c["expired"]) and is_int(c["touched"]), "change counts")

what, path = sys.argv[1], sys.argv[2]
text = open(path, "rb").read().decode("utf-8")
if what == "dump":
    need(text.endswith("\n") and text.count("\n") == 1, "one line")
    doc = json.loads(text)
    check_dump(doc)
    print("protocols", [p["protocol"] for p in doc["protocols"]],
          "ranges", [[r["id"] for r in p.get("output_ranges", [])] for p in doc["protocols"]])
else:
    changes = [json.loads(l) for l in text.splitlines()]
    for c in changes: check_change(c)
    print(" ".join("%d:%d..%d:%s%s" % (c["protocol"], c["first"], c["last"], c["kind"],
                                       "" if c["touch_state"] is None else "=%d" % c["touch_state"])
                   for c in changes))
)PY";

// Runs the checker with python3 of the host (never under the emulator).
RunResult python_check(const std::string &what, const std::string &path) {
    // The checker is written out as a script, so that the path and the kind of check can be passed
    // as ordinary arguments.
    std::string script = write_temp_file("check_json.py", kChecker);
    RunResult res;
    int out[2];
    if (pipe(out) != 0) return res;
    // Buffered output is written before the fork, so the child does not start with a copy of it.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output and error share the pipe, so a Python traceback also lands in the
        // result's text, which the tests print when the status is wrong.
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execlp("python3", "python3", script.c_str(), what.c_str(), path.c_str(), static_cast<char *>(nullptr));
        // Reached only when python3 could not be started. The status 127 then fails the caller's
        // check, and _exit leaves out the exit handlers inherited from the test process.
        _exit(127);
    }
    // The parent must give up its writing end, or the read loop below would never see the end of
    // the data.
    close(out[1]);
    char buf[4096];
    // The pipe is emptied before the wait. Waiting first could hang, since a checker with more
    // output than the pipe holds would block and never exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) res.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A checker ended by a signal gives 128 plus the signal number, for example 137 for signal 9,
    // and so cannot be taken for success.
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

// Without -p the dump options apply to each protocol shown, so the checker sees the dump objects
// of both.
TEST_F(DumpTest, JsonDumpFollowsTheSchema) {
    RunResult r = xchgdump({"--json", "--now", "1600", "--out", "0:20", "--status", "509:3"});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult check = python_check("dump", write_temp_file("dump.json", r.out));
    EXPECT_EQ(check.status, 0) << check.out;
    // The checker's summary also pins the order: ranges are listed by start offset, not by id, so
    // range 4 (start 2) comes before range 1 (start 4). The empty range 3 passes the length rule
    // because 15 - 16 + 1 is 0.
    EXPECT_EQ(check.out, "protocols [0, 1] ranges [[], [0, 4, 1, 2, 3]]\n");
}

// The schema check looks at names and types only, so this test compares the values with those of
// the text form.
TEST_F(DumpTest, JsonDumpCarriesTheValuesOfTheTextForm) {
    RunResult r = xchgdump({"--json", "-p", "1", "--now", "1600", "--out", "8:2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The first range of the text form: 0  0..3  4  7  2 always  mixed  700  2  1  0x13.
    EXPECT_NE(r.out.find(R"({"id":0,"start":0,"end":3,"len":4,"owner_key":7,"mode":2,"mode_name":"always",)"
                         R"("timeout":"mixed","age":700,"expired":2,"touched":1,"state":19,)"
                         R"("state_bits":["written","changed","hit"]})"),
              std::string::npos)
        << r.out;
    // The dashes the text form prints for an empty range become null, so a reader cannot mistake
    // them for an age or a count of 0.
    EXPECT_NE(r.out.find(R"({"id":3,"start":16,"end":15,"len":0,"owner_key":9,"mode":0,"mode_name":"never",)"
                         R"("timeout":null,"age":null,"expired":null,"touched":null,"state":0,"state_bits":[]})"),
              std::string::npos)
        << r.out;
    // The hex string holds the stored bytes: byte 8 is still the expired 0x01, not its fallback
    // 0xaa.
    EXPECT_NE(r.out.find(R"("output_dumps":[{"offset":8,"len":2,"hex":"0100"}])"), std::string::npos) << r.out;
}

// A failed run must still write a whole document. A protocol with an error carries just five keys,
// and the checker accepts the short form only when error is not null.
TEST_F(DumpTest, JsonShowsAMissingProtocolMemoryAsAnError) {
    gProtoExchgTablePtr->fieldbus_num = 3;  // protocol 2 has no segment
    RunResult r = xchgdump({"--json", "--now", "1600"});
    EXPECT_EQ(r.status, 2);
    // Keys are plain decimal numbers in JSON: 258 is the 0x102 of the text form.
    EXPECT_NE(r.out.find(R"({"protocol":2,"key":258,"access":null,"listening":false,"error":"no segment"})"), std::string::npos) << r.out;
    RunResult check = python_check("dump", write_temp_file("dump.json", r.out));
    EXPECT_EQ(check.status, 0) << check.out;
}

// After each change the test waits for its line before making the next one. Without that, two
// changes could fall into one look at the memory and the expected sequence would not be certain.
TEST_F(WatchTest, JsonWatchLinesFollowTheSchema) {
    auto watch = start_watch({"--watch=1", "--json", "--log", "/var/tmp/watch.log"});
    std::string lines;
    write(0, {1, 2});
    // The line comes back without its newline, which is put back because the checker takes one
    // JSON object per line.
    lines += watch->line() + "\n";
    // Only the time stamp is renewed here, so the report is a touch whose touch_state is null,
    // unlike the next one, which carries the 3.
    restamp(0, 1);
    lines += watch->line() + "\n";
    touch(8, 2, 3);
    lines += watch->line() + "\n";
    // This store goes straight into the output memory, past the fixture's write, and the watcher
    // is expected to report it as a fallback.
    mem->output_mem[8] = 0xaa;
    lines += watch->line() + "\n";
    // An interrupt is the normal way to end a watch and must give status 0. Waiting for the exit
    // also means the log is finished before it is read below.
    watch->signal(SIGINT);
    EXPECT_EQ(watch->wait(), 0);
    RunResult check = python_check("watch", write_temp_file("watch.json", lines));
    EXPECT_EQ(check.status, 0) << check.out;
    // Each item reads protocol:first..last:kind, with =n added only when touch_state is not null.
    EXPECT_EQ(check.out, "1:0..1:write 1:0..0:touch 1:8..9:touch=3 1:8..8:fallback\n");
    // The log holds the text lines, the replay's format, all the same.
    std::ifstream log("/var/tmp/watch.log");
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(") 1 8..9 touch=3 00 00 | range 1 key 102 mode 4 | timeout 60000 touched 2\n"),
              std::string::npos)
        << text;
}

}  // namespace
