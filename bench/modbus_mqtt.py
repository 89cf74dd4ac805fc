"""A Modbus client's write through the gateway to an MQTT subscriber, beside
the broker's own floor, in one run.

A Modbus TCP client writes 10 holding registers (function 16) to
xchgmodbus, protocol 0; the table routes their 20 bytes to xchgmqtt,
protocol 1, which publishes them; the time is taken from the client's
request to a subscriber holding the bridge's message with the values
written.  The floor is the same subscriber's client publishing QoS 1 to the
same broker, as many messages as the bridge sends per write, and receiving
them on its subscription.  The samples of the two alternate, so both see
the same machine.  Two sets of points: the ten registers as one bytes:20
point (one message per write), and as ten u16 points (ten messages per
write, timed to the last).

Runs inside a private network namespace (bench/modbus-mqtt), each exchange
in a busxchg.System; prints markdown rows.  Environment: XCHGMODBUS,
XCHGMQTT, MOSQUITTO, PYTHONPATH with the build's Python package.
"""
import os
import socket
import statistics
import struct
import sys
import tempfile
import time

from busxchg.system import System

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_bridge import Subscriber, broker  # noqa: E402

XCHGMODBUS = os.environ["XCHGMODBUS"]
XCHGMQTT = os.environ["XCHGMQTT"]
SAMPLES = int(os.environ.get("BENCH_SAMPLES", "2000"))
WARMUP = 200
REGISTERS = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ModbusClient:
    """A Modbus TCP client on one connection: one send per request, the
    answer read whole and checked."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tid = 0

    def write_registers(self, address, values):
        self.tid = (self.tid + 1) & 0xFFFF
        pdu = struct.pack(">BHHB", 16, address, len(values), 2 * len(values)) + struct.pack(f">{len(values)}H", *values)
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, 1) + pdu)
        answer = b""
        while len(answer) < 12:
            chunk = self.sock.recv(12 - len(answer))
            if not chunk:
                raise RuntimeError("xchgmodbus closed the connection")
            answer += chunk
        if answer != struct.pack(">HHHBBHH", self.tid, 0, 6, 1, 16, address, len(values)):
            raise RuntimeError(f"unexpected answer to function 16: {answer.hex()}")

    def close(self):
        self.sock.close()


def latency(broker_port, modbus_port, expect, samples):
    """Alternate a write of the registers through the gateway and as many
    publishes of the subscriber's own client as the bridge sends messages
    per write, each waited for on the subscription to the last message.
    ``expect(values)`` gives, per topic, the start of the payload that
    carries the registers' ``values``."""
    sub = Subscriber(broker_port, ["bench/gw/out/#", "floor/#"])
    modbus = ModbusClient(modbus_port)

    messages = len(expect([0] * REGISTERS))
    through, first, answered, floor = [], [], [], []
    for i in range(1, samples + WARMUP + 1):
        values = [(i + k) & 0xFFFF for k in range(REGISTERS)]
        t0 = time.perf_counter_ns()
        modbus.write_registers(0, values)
        ta = time.perf_counter_ns()
        t1first, t1 = sub.wait_for(expect(values))
        t2 = time.perf_counter_ns()
        for k in range(messages):
            sub.publish(f"floor/x{k}", b'{"value":%d,' % values[k])
        _, t3 = sub.wait_for({f"floor/x{k}": b'{"value":%d,' % values[k] for k in range(messages)})
        if i > WARMUP:
            through.append((t1 - t0) / 1e3)
            first.append((t1first - t0) / 1e3)
            answered.append((ta - t0) / 1e3)
            floor.append((t3 - t2) / 1e3)
    modbus.close()
    sub.stop()
    return through, first, answered, floor


def one_point(values):
    return {"bench/gw/out/regs": b'{"value":"%s",' % struct.pack(f">{REGISTERS}H", *values).hex().encode()}


def ten_points(values):
    return {f"bench/gw/out/r{k}": b'{"value":%d,' % v for k, v in enumerate(values)}


SETS = [
    ("one bytes:20 point", "regs 1 out 0 bytes:20\n", one_point),
    ("ten u16 points, to the last", "".join(f"r{k} 1 out {2 * k} u16\n" for k in range(REGISTERS)), ten_points),
]


def main():
    work = tempfile.mkdtemp()
    proc, broker_port = broker(work)
    with open(os.path.join(work, "bench.map"), "w") as f:
        f.write(f"holding 0 {REGISTERS} 0\n")
    rows = []
    try:
        for name, points, expect in SETS:
            path = os.path.join(work, "bench.points")
            with open(path, "w") as f:
                f.write(points)
            modbus_port = free_port()
            system = System()
            try:
                system.load(f"0x20 0 0 1 0 {2 * REGISTERS}\n")
                bridge = system.start([XCHGMQTT, "--config", "/dev/null", "--protocol", "1", "--points", path,
                                       "--broker", f"127.0.0.1:{broker_port}", "--id", "gw", "--prefix", "bench",
                                       "--runtime-dir", work])
                bridge.wait_for("no set topics")
                server = system.start([XCHGMODBUS, "--config", "/dev/null", "--protocol", "0",
                                       "--map", os.path.join(work, "bench.map"),
                                       "--listen", f"127.0.0.1:{modbus_port}", "--run-dir", work])
                server.wait_for("xchgmodbus: protocol 0 serving")
                b, first, a, fl = system.run(latency, broker_port, modbus_port, expect, SAMPLES, timeout=120)
                med_b, med_f = statistics.median(b), statistics.median(fl)
                p99_b, p99_f = statistics.quantiles(b, n=100)[98], statistics.quantiles(fl, n=100)[98]
                rows.append(f"| write of 10 holding registers -> subscriber, {name}, median | {med_b:.0f} µs "
                            f"| {med_f:.0f} µs | {med_b / med_f:.2f}x |")
                rows.append(f"| write of 10 holding registers -> subscriber, {name}, 99th percentile "
                            f"| {p99_b:.0f} µs | {p99_f:.0f} µs | {p99_b / p99_f:.2f}x |")
                if expect is ten_points:
                    rows.append(f"| (the first of the ten messages, median) | {statistics.median(first):.0f} µs "
                                f"| — | — |")
                rows.append(f"| (the Modbus answer to the same writes, median) | {statistics.median(a):.0f} µs "
                            f"| — | — |")
            finally:
                system.close()
    finally:
        proc.terminate()
        proc.wait()
    print("| Modbus -> MQTT through the gateway (QoS 1) | Gateway | Floor (client -> broker -> client) | Ratio |")
    print("|---|---|---|---|")
    for r in rows:
        print(r)


if __name__ == "__main__":
    sys.exit(main())
