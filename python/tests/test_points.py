"""Typed points: the Python parser against the tools' own on one table of
lines, values through Python and through the tools both ways, and the
package's checks of what it hands to the library."""
import errno
import json
import math
import os
import subprocess

import pytest

import busxchg

FIRST = "ok 0 in 0 u8\n"   # line 1 of every file; the line under test is line 2

LINES = [
    # good lines
    "a 0 in 0 f32 order=CDAB unit=degC min=-40 max=150",
    "b/c.d-e_f 1 out 16 u16 scale=0.01 timeout=2s fallback=0",
    "n 5 out 4088 u64 order=GHEFCDAB",
    'd 0 in 7 string:16 desc="shown \\"here\\" # not a comment"',
    "e 0 in 9 bool bit=7 # a comment",
    "f 0 in 0x10 i16 order=BA offset=-5 scale=0.5 deadband=0.5 period=500ms",
    "g 0 in 3 bytes:256",
    "h 0 out 0 f64 fallback=nan",
    "i 0 out 0 i8 fallback=0x7f",
    # bad lines
    "x 0 in 0",
    "x$ 0 in 0 u8",
    "x 6 in 0 u8",
    "x -1 in 0 u8",
    "x 0 sideways 0 u8",
    "x 0 in -4 u8",
    "x 0 in 0 u24",
    "x 0 in 0 bytes:0",
    "x 0 in 0 string:257",
    "x 0 out 4093 u32",
    "x 0 in 2147483647 u16",
    "x 0 in 0 u8 bit=1",
    "x 0 in 0 bool",
    "x 0 in 0 bool bit=8",
    "x 0 in 0 u16 order=ABCD order=DCBA",
    "x 0 in 0 u32 order=ABCC",
    "x 0 in 0 u8 order=A",
    "x 0 in 0 u16 scale=0",
    "x 0 in 0 u16 scale=1e999",
    "x 0 in 0 u16 min=5 max=4",
    "x 0 in 0 u16 deadband=-1",
    "x 0 in 0 u16 period=0",
    "x 0 in 0 u16 timeout=90000s",
    "x 0 in 0 u16 colour=red",
    "x 0 in 0 u16 =3",
    "x 0 in 0 u16 loose",
    'x 0 in 0 u16 desc="open',
    "x 0 out 0 u8 fallback=256",
    "x 0 out 0 u8 min=1 fallback=0",
    "x 0 out 0 i16 scale=0.1 fallback=3276.8",
    "x 0 out 0 bool bit=0 fallback=maybe",
    "x 0 in 0 string:2 fallback=abc",
    "x 0 in 0 f32 fallback=1e39",
    "x 0 in 0 bytes:2 fallback=12345",
    "ok 0 in 0 u8",
    "y" * 129 + " 0 in 0 u8",
    "x 0 in 0 u8 desc=" + "z" * 4100,
]


def tool_errors(tmp_path, text):
    """(line, reason) of every error xchgdump --check --points reports."""
    dump = busxchg.xchgdump()
    cfg = tmp_path / "table.cfg"
    cfg.write_text("0x10 0 0 1 0 16\n")
    pts = tmp_path / "p.points"
    pts.write_bytes(text.encode())
    done = subprocess.run([dump, "--check", str(cfg), "--fieldbus-num", "6", "--points", str(pts)],
                          capture_output=True)
    found = []
    prefix = f"xchgdump: {pts}:"
    for line in done.stderr.decode(errors="replace").splitlines():
        if line.startswith(prefix):
            number, reason = line[len(prefix):].split(": ", 1)
            found.append((int(number), reason))
    return found


@pytest.mark.parametrize("line", LINES, ids=lambda s: s[:40])
def test_the_python_parser_reports_what_the_tools_report(tmp_path, line):
    text = FIRST + line + "\n"
    expected = tool_errors(tmp_path, text)
    if not expected:
        pts = busxchg.Points(text)
        assert len(pts) == 2
        return
    with pytest.raises(busxchg.PointsError) as e:
        busxchg.Points(text)
    assert [tuple(x) for x in e.value.errors] == expected
    assert e.value.errno == errno.EINVAL and isinstance(e.value, busxchg.Error)
    assert str(e.value).startswith("<text>:2: ")


def test_a_file_with_any_bad_line_loads_nothing_and_every_bad_line_is_named(tmp_path):
    text = "a 0 in 0 u8\nb 0 in 0 nope\n\n# c\nb 0 in 1 u8\nb 0 in 2 u8\n"
    path = tmp_path / "f.points"
    path.write_text(text)
    with pytest.raises(busxchg.PointsError) as e:
        busxchg.Points(path)
    assert [x.line for x in e.value.errors] == [2, 6] == [n for n, _ in tool_errors(tmp_path, text)]
    with pytest.raises(busxchg.PointsError) as missing:
        busxchg.Points(str(tmp_path / "none.points"))
    assert missing.value.errors[0].line == 0 and "cannot open" in missing.value.errors[0].reason


F32_MAX = 3.4028234663852886e38

ROUND_TRIPS = [
    ("u8", "", [0, 255]), ("i8", "", [-128, 127]), ("u16", "order=BA", [0, 65535]),
    ("i16", "", [-32768, 32767]), ("u32", "order=CDAB", [0, 2**32 - 1]), ("i32", "order=BADC", [-2**31, 2**31 - 1]),
    ("u64", "order=GHEFCDAB", [0, 2**64 - 1]), ("i64", "order=HGFEDCBA", [-2**63, 2**63 - 1]),
    ("f32", "order=DCBA", [F32_MAX, -F32_MAX, math.inf, -math.inf, 1.401298464324817e-45, 21.5]),
    ("f64", "order=CDAB", [1.7976931348623157e308, -math.inf, 5e-324, -0.0]),
    ("i16", "scale=0.1", [-3276.8, -12.3, 3276.7]), ("u16", "scale=0.01 offset=-40", [-40.0, 615.35]),
    ("string:4", "", ["", "abcd"]), ("bytes:3", "", [b"\x00\xff\x10"]),
]


@pytest.mark.parametrize("type_, keys, values", ROUND_TRIPS, ids=lambda v: str(v)[:30])
def test_every_type_and_order_round_trips(type_, keys, values):
    pts = busxchg.Points(f"p 0 in 0 {type_} {keys}\n")
    for v in values:
        got = pts.decode("p", pts.encode("p", v))
        assert got == v and type(got) is type(v)
        if isinstance(v, float):
            assert math.copysign(1, got) == math.copysign(1, v)
    nan = busxchg.Points("p 0 in 0 f32\n")
    assert math.isnan(nan.decode("p", nan.encode("p", math.nan)))


def test_a_bool_changes_only_its_bit_and_a_value_that_does_not_fit_is_refused():
    pts = busxchg.Points("b 0 in 0 bool bit=3\nt 0 in 1 i16 scale=0.1 max=100\nf 0 in 3 f32\n")
    assert pts.encode("b", True, b"\xf0") == b"\xf8" and pts.encode("b", False, b"\xff") == b"\xf7"
    for name, value, why in [("t", 100.1, "above max=100"), ("t", "1", "takes a number"),
                             ("f", 1e39, "does not fit f32"), ("b", 2, "a bool: true/false or 1/0"),
                             ("t", True, "not true/false")]:
        with pytest.raises(ValueError, match=why):
            pts.encode(name, value)


POINTS = """\
temp    0 in  0 f32   order=CDAB unit=degC
setp    0 in  4 i16   scale=0.1
pump    0 in  6 bool  bit=3
other   0 in  6 bool  bit=4
level   1 out 16 u16  scale=0.01
nowhere 0 in  100 u8
"""
TABLE = "0x10 0 0 1 0 8\n0x11 0 8 1 16 2\n"


def test_values_mean_the_same_in_python_and_in_the_tools(busxchg_system):
    busxchg_system.load(TABLE, fieldbus_num=2)
    pts = busxchg_system.points(POINTS)

    def write():
        p = busxchg.Protocol.attach(0, points=pts)
        p.write_point("temp", -21.5)
        p.write_point("setp", -12.3)
        p.write_point("other", True)
        p.write_point("pump", True)
        p.write_point("pump", False)  # other stays
        p.write(8, b"\x30\x39")       # level: 12345 raw
        with pytest.raises(ValueError):
            p.write_point("setp", 4000)
        refused = []
        for call in (lambda: p.write_point("nowhere", 1), lambda: p.write_point("level", 1),
                     lambda: p.write(100, b"\x01"), lambda: p.write(7, b"\x01\x02")):
            try:
                call()
            except busxchg.Error as e:
                refused.append(e.errno)
        p.write(100, b"\x01", strict=False)
        return refused

    assert busxchg_system.run(write) == [errno.ENXIO, errno.EINVAL, errno.ENXIO, errno.ENXIO]
    dump = busxchg_system.start([busxchg.xchgdump(), "--points", pts.path, "--json"])
    assert dump.wait() == 0
    shown = {p["name"]: p for p in json.loads(dump.output)["points"]}
    assert shown["temp"]["value_text"] == "-21.5" and shown["setp"]["value_text"] == "-12.3"
    assert shown["pump"]["value"] is False and shown["other"]["value"] is True
    assert shown["level"]["value_text"] == "123.45"

    send = busxchg_system.start([busxchg.xchgdump().replace("xchgdump", "xchgsend"), "--points", pts.path,
                                 "temp=150.25", "setp=-0.5"])
    assert send.wait() == 0, send.output

    def read():
        p = busxchg.Protocol.attach(1, points=pts)
        p.register_out(1, 16, 2, fallback=b"\x00\x07", timeout_ms=1, init=busxchg.INIT_FROM_BUF)
        q = busxchg.Protocol  # reading an in point needs no own range
        del q
        got = (p.read_point("temp"), p.read_point("setp"), p.read_point("pump"))
        deadline = busxchg.clock_ms() + 5000
        while True:
            try:
                p.read_point("level")
            except busxchg.Expired as e:
                return got, e.fallback, e.age_ms, isinstance(e, busxchg.Error)
            assert busxchg.clock_ms() - deadline < 0

    got, fallback, age, is_error = busxchg_system.run(read)
    assert got == (150.25, -0.5, False)
    assert fallback == 0.07 and age >= 1 and is_error


def test_integers_outside_their_c_type_are_refused_before_the_call(busxchg_system):
    busxchg_system.load("0x10 0 0 1 0 8\n", fieldbus_num=2)

    def attempt():
        found = []
        for call in (lambda: busxchg.Protocol(2**32 + 1), lambda: busxchg.Protocol.attach(0).write(2**32, b"\x01"),
                     lambda: busxchg.set_connect_budget_ms(-1), lambda: busxchg.get_delivery(2**31)):
            try:
                call()
            except busxchg.Error as e:
                found.append(e.errno)
        return found

    assert busxchg_system.run(attempt) == [errno.EINVAL] * 4


def test_bindings_of_the_budget_channel_handler_and_delivery(busxchg_system):
    busxchg_system.load("0x10 0 0 1 0 8\n", fieldbus_num=2)

    def owner_gone():
        p = busxchg.Protocol(1)
        p.register_out(1, 0, 1, busxchg.NOTIFY_ALWAYS)
        p.register_done()   # and it never serves

    busxchg_system.run(owner_gone)

    def use():
        lines = []
        busxchg.set_message_handler(lines.append)
        os.environ["BUSXCHG_CONNECT_BUDGET_MS"] = "soon"  # refused with a message at attach
        busxchg.set_connect_budget_ms(100)
        busxchg.set_channel(busxchg.CHANNEL_PER_MESSAGE)
        p = busxchg.Protocol.attach(0)
        busxchg.set_connect_budget_ms(100)
        p.write(0, b"\x01")  # protocol 1 does not serve: the event fails within the budget
        d = busxchg.get_delivery(1)
        busxchg.set_message_handler(None)
        return d.connect_failures, lines

    failures, lines = busxchg_system.run(use, timeout=30)
    assert failures == 1 and any("BUSXCHG_CONNECT_BUDGET_MS" in line for line in lines), lines


def test_a_bad_table_is_refused_before_the_loader_runs(busxchg_system):
    with pytest.raises(busxchg.Error) as e:
        busxchg_system.load("this is not a table\n")
    assert e.value.errno == errno.EINVAL and "xchgdump --check" in str(e.value)
    assert busxchg_system.load("this is not a table\n", check=False).returncode in (0, 1, 2)


def test_the_test_process_refuses_to_serve():
    with pytest.raises(busxchg.Error) as e:
        busxchg.Server(1)
    assert e.value.errno == errno.EPERM


def test_closing_a_system_ends_a_descendant_that_left_the_session():
    system = busxchg.System()
    prog = system.start(["sh", "-c", "setsid sh -c 'echo daemon $$; exec sleep 100' & wait"])
    daemon = int(prog.wait_for(r"daemon (\d+)").group(1))
    watch = os.pidfd_open(daemon)
    system.close()
    import select
    assert select.select([watch], [], [], 5)[0] == [watch]  # it has ended
    os.close(watch)
