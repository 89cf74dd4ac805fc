"""xchgmodbus driven by real Modbus clients (pymodbus, mbpoll).

The whole run is in a network namespace of its own (the test command starts
pytest under ``unshare --net`` with loopback up), and each test gets an
isolated system (``busxchg_system``): xchgmodbus serves protocol 1 on
127.0.0.1:502 there, and protocol 0 is the rest of the gateway, inside the
same system.
"""
import os
import socket
import struct
import subprocess
import time

import pytest
from pymodbus.client import ModbusTcpClient

import busxchg

XCHGMODBUS = os.environ.get("XCHGMODBUS", "")
MBPOLL = "/usr/bin/mbpoll"
PORT = 502
MAX_CLIENTS = 4

# Protocol 1 (Modbus) writes input bytes 0..63 into protocol 0's output
# memory at 100..163; protocol 0 writes its input bytes 0..63 into the
# Modbus output memory at 0..63.
TABLE = """\
0x10 1 0 0 100 64
0x11 0 0 1 0 64
"""

MAP = """\
# setpoints: input 0..19; a second block right after it
holding 0 10 0
holding 10 2 20
# measurements: output 0..19, 0x8000 once stale
input 0 10 0 timeout=1000 fallback=8000
# a value never served stale
input 100 2 20 timeout=1000 expired=exception
# a plain input also read by function 3
input 200 2 24 holding-read=yes
# commands: input byte 32, from bit 2
coil 0 4 32 2
# states: output byte 40
discrete 0 8 40 0
"""

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, TARGET_FAILED = 1, 2, 3, 0x0B


def wait_until(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.02)  # a poll of something that gives no signal


@pytest.fixture
def server(busxchg_system, tmp_path):
    if not XCHGMODBUS:
        pytest.skip("set XCHGMODBUS to the built xchgmodbus")
    busxchg_system.load(TABLE, fieldbus_num=2)
    map_file = tmp_path / "test.map"
    map_file.write_text(MAP)
    run_dir = tmp_path / "run"
    argv = [XCHGMODBUS, "--config", "/dev/null", "--protocol", "1", "--map", str(map_file),
            "--max-clients", str(MAX_CLIENTS), "--frame-timeout", "300", "--run-dir", str(run_dir)]
    process = busxchg_system.start(argv)
    process.wait_for(r"xchgmodbus: protocol 1 serving 7 blocks on 127\.0\.0\.1:502")
    process.run_dir = run_dir
    yield process
    assert process.stop() == 0
    assert "xchgmodbus: stopped" in process.output


@pytest.fixture
def client(server):
    c = ModbusTcpClient("127.0.0.1", port=PORT, timeout=5)
    assert c.connect()
    yield c
    c.close()


def as_protocol_0(fn, *args):
    return fn(busxchg.Protocol.attach(0), *args)


def write_input_0(p, offset, data):
    p.write(offset, data)


def output_of_0(p, offset, size):
    return p.output_memory(0, offset, size)


def status(server):
    out = subprocess.run([XCHGMODBUS, "--status", "--run-dir", str(server.run_dir)], capture_output=True, text=True)
    return dict(line.split(" ", 1) for line in out.stdout.splitlines()) if out.returncode == 0 else {}


def exception_of(response):
    assert response.isError(), response
    return response.exception_code


# ---- every function of the map ------------------------------------------------

def test_holding_registers_reach_the_other_protocol_and_read_back(busxchg_system, client):
    assert not client.write_register(3, 0x1234, slave=1).isError()
    assert not client.write_registers(10, [0xA1B2, 0xC3D4], slave=1).isError()  # the second block
    assert client.read_holding_registers(3, 1, slave=1).registers == [0x1234]
    # Across the two blocks, in one request.
    assert client.read_holding_registers(9, 3, slave=1).registers == [0, 0xA1B2, 0xC3D4]
    # Registers high byte first, at 2 bytes a register: input 6..7 and 20..23.
    assert busxchg_system.run(as_protocol_0, output_of_0, 106, 2) == b"\x12\x34"
    assert busxchg_system.run(as_protocol_0, output_of_0, 120, 4) == b"\xa1\xb2\xc3\xd4"


def test_read_write_registers_writes_then_reads(busxchg_system, client):
    rr = client.readwrite_registers(read_address=0, read_count=3, write_address=1, write_registers=[7, 8], slave=1)
    assert not rr.isError()
    assert rr.registers == [0, 7, 8]
    assert busxchg_system.run(as_protocol_0, output_of_0, 102, 4) == b"\x00\x07\x00\x08"


def test_input_registers_come_from_the_output_memory(busxchg_system, client):
    busxchg_system.run(as_protocol_0, write_input_0, 0, b"\x01\x02\x03\x04")
    busxchg_system.run(as_protocol_0, write_input_0, 24, b"\xbe\xef\x00\x2a")
    assert client.read_input_registers(0, 2, slave=1).registers == [0x0102, 0x0304]
    assert client.read_input_registers(200, 2, slave=1).registers == [0xBEEF, 0x2A]
    # holding-read=yes: the same block by function 3.
    assert client.read_holding_registers(200, 2, slave=1).registers == [0xBEEF, 0x2A]


def test_coils_write_their_bits_and_keep_their_neighbours(busxchg_system, client):
    assert not client.write_coils(0, [True, False, True, True], slave=1).isError()
    assert not client.write_coil(1, True, slave=1).isError()
    assert not client.write_coil(3, False, slave=1).isError()
    assert client.read_coils(0, 4, slave=1).bits[:4] == [True, True, True, False]
    # Coils 0..3 are bits 2..5 of input byte 32, which protocol 0 gets at 132.
    assert busxchg_system.run(as_protocol_0, output_of_0, 132, 1) == bytes([0b00011100])


def test_discrete_inputs_come_from_output_bits(busxchg_system, client):
    busxchg_system.run(as_protocol_0, write_input_0, 40, bytes([0b10100101]))
    assert client.read_discrete_inputs(0, 8, slave=1).bits == [True, False, True, False, False, True, False, True]


# ---- the expired register both ways -----------------------------------------

def test_an_expired_register_reads_as_its_fallback_or_as_exception_0x0b(busxchg_system, client):
    busxchg_system.run(as_protocol_0, write_input_0, 0, b"\x11\x22")
    busxchg_system.run(as_protocol_0, write_input_0, 20, b"\x33\x44\x55\x66")
    assert client.read_input_registers(0, 1, slave=1).registers == [0x1122]
    assert client.read_input_registers(100, 2, slave=1).registers == [0x3344, 0x5566]
    # Nothing refreshes them: after their 1000 ms the one answers its
    # fallback, the other exception 0x0B, and a fresh write serves again.
    wait_until(lambda: client.read_input_registers(0, 1, slave=1).registers == [0x8000], "the fallback")
    wait_until(lambda: client.read_input_registers(100, 2, slave=1).isError(), "the exception")
    assert exception_of(client.read_input_registers(100, 2, slave=1)) == TARGET_FAILED
    assert exception_of(client.read_input_registers(101, 1, slave=1)) == TARGET_FAILED
    busxchg_system.run(as_protocol_0, write_input_0, 20, b"\x77\x88\x99\xaa")
    assert client.read_input_registers(100, 2, slave=1).registers == [0x7788, 0x99AA]


# ---- every exception code ------------------------------------------------------

def raw_request(pdu, unit=1, transaction=7):
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def exchange(sock, frame):
    sock.sendall(frame)
    header = recv_exactly(sock, 7)
    length = struct.unpack(">H", header[4:6])[0]
    return header + recv_exactly(sock, length - 1)


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


EXCEPTIONS = [
    # (what, PDU, exception code)
    ("a function not served", bytes([0x08, 0, 0, 0x12, 0x34]), ILLEGAL_FUNCTION),
    ("report server id", bytes([0x11]), ILLEGAL_FUNCTION),
    ("a read of no holding block", struct.pack(">BHH", 3, 50, 1), ILLEGAL_ADDRESS),
    ("a read running past its block", struct.pack(">BHH", 4, 8, 3), ILLEGAL_ADDRESS),
    ("an input register by function 3 without holding-read", struct.pack(">BHH", 3, 100, 1), ILLEGAL_ADDRESS),
    ("a write to an input register", struct.pack(">BHH", 6, 200, 1), ILLEGAL_ADDRESS),
    ("a read past address 65535", struct.pack(">BHH", 3, 65535, 2), ILLEGAL_ADDRESS),
    ("a count of 0", struct.pack(">BHH", 3, 0, 0), ILLEGAL_VALUE),
    ("126 registers", struct.pack(">BHH", 3, 0, 126), ILLEGAL_VALUE),
    ("2001 coils", struct.pack(">BHH", 1, 0, 2001), ILLEGAL_VALUE),
    ("a coil value other than FF00 and 0000", struct.pack(">BHH", 5, 0, 0x1234), ILLEGAL_VALUE),
    ("a byte count that is not twice the count", struct.pack(">BHHB", 16, 0, 2, 2) + b"\x00\x01", ILLEGAL_VALUE),
    ("a coil byte count that does not fit the count", struct.pack(">BHHB", 15, 0, 4, 2) + b"\x0f\x00", ILLEGAL_VALUE),
]


@pytest.mark.parametrize("what, pdu, code", EXCEPTIONS, ids=[e[0] for e in EXCEPTIONS])
def test_exception_codes(busxchg_system, server, what, pdu, code):
    with connect() as s:
        reply = exchange(s, raw_request(pdu))
        assert reply[:2] == b"\x00\x07" and reply[6] == 1  # transaction and unit echoed
        assert reply[7:] == bytes([pdu[0] | 0x80, code]), what
        # The connection serves on, and nothing reached protocol 0.
        assert exchange(s, raw_request(struct.pack(">BHH", 3, 0, 1)))[7:] == b"\x03\x02\x00\x00"
    assert busxchg_system.run(as_protocol_0, output_of_0, 100, 64) == bytes(64)


def test_a_refused_request_writes_nothing(busxchg_system, client):
    # Registers 8..12: 8..11 are mapped, 12 is not; nothing of it is written.
    assert exception_of(client.write_registers(8, [1, 2, 3, 4, 5], slave=1)) == ILLEGAL_ADDRESS
    assert exception_of(client.write_coils(2, [True, True, True], slave=1)) == ILLEGAL_ADDRESS
    assert busxchg_system.run(as_protocol_0, output_of_0, 100, 64) == bytes(64)
    assert client.read_holding_registers(8, 4, slave=1).registers == [0, 0, 0, 0]


def test_counters_in_the_status(server, client):
    client.read_holding_registers(0, 1, slave=1)
    exception_of(client.read_holding_registers(50, 1, slave=1))
    exception_of(client.read_holding_registers(0, 0x200, slave=1))
    st = wait_until(lambda: (lambda s: s if s.get("requests") == "3" else None)(status(server)), "the counters")
    assert st["clients"] == "1" and st["exceptions_2"] == "1" and st["exceptions_3"] == "1"
    assert st["protocol"] == "1" and st["listen"] == "127.0.0.1:502"
    assert st["exceptions_1"] == "0" and st["exceptions_11"] == "0"


# ---- a write another protocol receives ---------------------------------------

def test_a_write_reaches_protocol_0_with_its_bytes_and_a_range_event(busxchg_system, server):
    def receive():
        p = busxchg.Protocol(0)
        range_id = p.register_out(5, 100, 20, mode=busxchg.NOTIFY_ALWAYS)
        with p.serve() as events:
            print("ready", flush=True)
            event = events.wait(timeout=10)
            return range_id, event, p.read(100, 20).data

    task = busxchg_system.spawn(receive)
    task.wait_for("ready")
    c = ModbusTcpClient("127.0.0.1", port=PORT, timeout=5)
    assert c.connect()
    assert not c.write_registers(2, [0x0102, 0x0304], slave=1).isError()
    c.close()
    range_id, event, data = task.result()
    assert event is not None and range_id in event.ids
    assert event.bit_offset == 4 * 8 and event.bit_size == 4 * 8  # the writer's request: input bytes 4..7
    assert data[4:8] == b"\x01\x02\x03\x04" and data[:4] == bytes(4)


# ---- many clients, and one more than the limit ----------------------------------

def test_many_clients_and_one_more_than_the_limit(server):
    clients = [connect() for _ in range(MAX_CLIENTS)]
    for i, s in enumerate(clients):  # each is served, in turn and interleaved
        s.sendall(raw_request(struct.pack(">BHH", 6, i, 100 + i), transaction=i))
    for i, s in enumerate(clients):
        assert recv_exactly(s, 12)[7:] == struct.pack(">BHH", 6, i, 100 + i)
    with connect() as extra:
        assert extra.recv(1) == b""  # closed at once, before any request
    for i, s in enumerate(clients):
        assert exchange(s, raw_request(struct.pack(">BHH", 3, 0, MAX_CLIENTS)))[9:] == \
            b"".join(struct.pack(">H", 100 + k) for k in range(MAX_CLIENTS))
    clients.pop().close()
    # The slot is free again once the server has seen the close.
    def served():
        with connect() as s:
            try:
                return exchange(s, raw_request(struct.pack(">BHH", 3, 0, 1)))[7:] == b"\x03\x02\x00\x64"
            except ConnectionError:
                return False
    wait_until(served, "a slot after a client left")
    for s in clients:
        s.close()
    # The status file follows within a sweep of the server.
    st = wait_until(lambda: (lambda s: s if s.get("clients") == "0" and s.get("clients_accepted") != "0" else None)(
        status(server)), "no clients")
    assert int(st["clients_accepted"]) >= MAX_CLIENTS + 1 and int(st["clients_refused"]) >= 1, st


# ---- malformed and half frames ------------------------------------------------

MALFORMED = [
    ("a protocol id other than 0", struct.pack(">HHHB", 1, 1, 6, 1) + struct.pack(">BHH", 3, 0, 1)),
    ("a length of 1", struct.pack(">HHHB", 1, 0, 1, 1)),
    ("a length past 254", struct.pack(">HHHB", 1, 0, 300, 1) + bytes(299)),
    ("a read with a byte too many", raw_request(struct.pack(">BHH", 3, 0, 1) + b"\x00")),
    ("a write whose byte count does not match the frame", raw_request(struct.pack(">BHHB", 16, 0, 1, 4) + b"\x00\x01")),
    ("a read and write of 6 bytes", raw_request(struct.pack(">BHH", 23, 0, 1))),
]


@pytest.mark.parametrize("what, frame", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_a_malformed_frame_closes_that_client_only(busxchg_system, server, what, frame):
    with connect() as other, connect() as bad:
        assert exchange(other, raw_request(struct.pack(">BHH", 3, 0, 1)))[7:] == b"\x03\x02\x00\x00"
        bad.sendall(frame)
        assert bad.recv(16) == b"", what  # closed without an answer
        assert exchange(other, raw_request(struct.pack(">BHH", 6, 0, 9)))[7:] == struct.pack(">BHH", 6, 0, 9)
    assert busxchg_system.run(as_protocol_0, output_of_0, 100, 4) == b"\x00\x09\x00\x00"


def test_a_half_frame_is_closed_after_the_time_out_and_others_are_served(server):
    with connect() as half, connect() as other:
        frame = raw_request(struct.pack(">BHHB", 16, 0, 2, 4) + b"\x00\x01\x00\x02")
        half.sendall(frame[:9])
        # The server is not held: the other client is served at once.
        assert exchange(other, raw_request(struct.pack(">BHH", 3, 0, 1)))[7:] == b"\x03\x02\x00\x00"
        started = time.monotonic()
        assert half.recv(16) == b""  # closed by the server after its 300 ms
        assert time.monotonic() - started >= 0.25
        assert exchange(other, raw_request(struct.pack(">BHH", 3, 0, 1)))[7:] == b"\x03\x02\x00\x00"
    st = wait_until(lambda: (lambda s: s if s.get("closed_timeout") == "1" else None)(status(server)), "the count")
    assert st["closed_malformed"] == "0"


def test_frames_in_pieces_and_back_to_back_are_answered(server):
    with connect() as s:
        two = raw_request(struct.pack(">BHH", 6, 1, 5), transaction=1) + raw_request(struct.pack(">BHH", 3, 1, 1),
                                                                                     transaction=2)
        for i in range(0, len(two), 5):  # the pieces arrive apart
            s.sendall(two[i:i + 5])
        assert recv_exactly(s, 12) == raw_request(struct.pack(">BHH", 6, 1, 5), transaction=1)
        assert recv_exactly(s, 11)[7:] == b"\x03\x02\x00\x05"


def test_unit_filter_answers_other_units_with_0x0b(busxchg_system, tmp_path):
    if not XCHGMODBUS:
        pytest.skip("set XCHGMODBUS to the built xchgmodbus")
    busxchg_system.load(TABLE, fieldbus_num=2)
    (tmp_path / "m").write_text("holding 0 1 0\n")
    p = busxchg_system.start([XCHGMODBUS, "--config", "/dev/null", "-p", "1", "--map", str(tmp_path / "m"),
                              "--unit", "5", "--run-dir", str(tmp_path / "run")])
    p.wait_for("serving 1 block")
    with connect() as s:
        assert exchange(s, raw_request(struct.pack(">BHH", 3, 0, 1), unit=5))[7:] == b"\x03\x02\x00\x00"
        assert exchange(s, raw_request(struct.pack(">BHH", 3, 0, 1), unit=1))[7:] == b"\x83\x0b"
    assert p.stop() == 0


# ---- mbpoll, once ------------------------------------------------------------------

def test_mbpoll_writes_and_reads_holding_registers(busxchg_system, server):
    if not os.path.exists(MBPOLL):
        pytest.skip("mbpoll is not installed")
    # mbpoll counts references from 1: -r 1 is address 0.
    w = subprocess.run([MBPOLL, "-m", "tcp", "-a", "1", "-t", "4", "-r", "1", "-1", "127.0.0.1", "4660", "22136"],
                       capture_output=True, text=True, timeout=30)
    assert w.returncode == 0, w.stdout + w.stderr
    r = subprocess.run([MBPOLL, "-m", "tcp", "-a", "1", "-t", "4", "-r", "1", "-c", "2", "-1", "127.0.0.1"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "[1]: \t4660" in r.stdout and "[2]: \t22136" in r.stdout, r.stdout
    assert busxchg_system.run(as_protocol_0, output_of_0, 100, 4) == b"\x12\x34\x56\x78"
