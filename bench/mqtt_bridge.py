"""The MQTT bridge against the broker's own floor, in one run.

Latency: from inputMemWrite by another protocol to a subscriber holding the
bridge's message, beside the broker's floor: the same client publishing
QoS 1 to the same broker and receiving it on its subscription.  The samples
of the two alternate, so both see the same machine.  Then the points per
second the bridge publishes through one broker on the persistent channel
while a writer keeps every point changing, and the bridge's CPU time per
published point.

Runs inside a private network namespace (bench/mqtt), each exchange in a
busxchg.System; prints markdown rows.  Environment: XCHGMQTT, MOSQUITTO,
PYTHONPATH with the build's Python package.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import busxchg
from busxchg.system import System

XCHGMQTT = os.environ["XCHGMQTT"]
MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")
SAMPLES = int(os.environ.get("BENCH_SAMPLES", "2000"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "5"))
POINTS = 64


def broker(workdir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(workdir, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nset_tcp_nodelay true\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 100000\nuser root\n")
    proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("no broker")


def nodelay(client):
    """The client's acknowledgements go out at once, as the broker's and the
    bridge's do (paho leaves Nagle's algorithm on)."""
    client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class Subscriber:
    """A client of the broker on ``port`` subscribed to ``topics`` (QoS 1),
    its network loop in a thread of its own.  Counts the messages and, with
    ``keep``, holds the last one of each topic with the time it came, for
    ``wait_for``."""

    def __init__(self, port, topics, keep=True):
        import paho.mqtt.client as mqtt
        self.count = 0
        self.got = {}
        self.keep = keep
        self.cond = threading.Condition()
        subscribed = threading.Event()
        self.client = mqtt.Client()
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", port)
        nodelay(self.client)
        self.client.loop_start()
        self.client.subscribe([(t, 1) for t in topics])
        if not subscribed.wait(10):
            self.client.loop_stop()
            raise RuntimeError(f"no subscription to {topics}")

    def _on_message(self, client, userdata, m):
        t = time.perf_counter_ns()
        self.count += 1
        if self.keep:
            with self.cond:
                self.got[m.topic] = (bytes(m.payload), t)
                self.cond.notify_all()

    def wait_for(self, wanted):
        """Waits until each topic of ``wanted`` (topic -> payload start) holds
        such a message, at most 10 s without a message; returns the times the
        first and the last of them came."""
        with self.cond:
            while not all(t in self.got and self.got[t][0].startswith(p) for t, p in wanted.items()):
                if not self.cond.wait(10):
                    raise RuntimeError(f"no {wanted}")
            return min(self.got[t][1] for t in wanted), max(self.got[t][1] for t in wanted)

    def publish(self, topic, payload):
        self.client.publish(topic, payload, qos=1)

    def stop(self):
        self.client.loop_stop()


def latency(port, samples):
    """In the system: alternate a write through the bridge and a publish of
    the client's own, each waited for on the subscription."""
    import struct
    sub = Subscriber(port, ["bench/gw/out/p0", "floor/x"])
    proto = busxchg.Protocol.attach(0)
    bridge, floor = [], []
    for i in range(1, samples + 200):
        t0 = time.perf_counter_ns()
        proto.write(0, struct.pack(">I", i))
        _, t1 = sub.wait_for({"bench/gw/out/p0": b'{"value":%d,' % i})
        t2 = time.perf_counter_ns()
        sub.publish("floor/x", b'{"value":%d,' % i)
        _, t3 = sub.wait_for({"floor/x": b'{"value":%d,' % i})
        if i > 200:  # after the warm-up
            bridge.append((t1 - t0) / 1e3)
            floor.append((t3 - t2) / 1e3)
    sub.stop()
    return bridge, floor


def throughput(port, seconds, bridge_pid):
    """In the system: keep every point changing, count what arrives."""
    import struct
    sub = Subscriber(port, ["bench/gw/out/#"], keep=False)
    proto = busxchg.Protocol.attach(0)

    def cpu():
        with open(f"/proc/{bridge_pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    n, start, cpu0, count0 = 0, time.monotonic(), cpu(), sub.count
    while time.monotonic() - start < seconds:
        n += 1
        proto.write(0, struct.pack(">I", n) * POINTS)
    elapsed = time.monotonic() - start
    time.sleep(0.5)  # what the bridge still had in hand
    received = sub.count - count0
    used = cpu() - cpu0
    sub.stop()
    return received / elapsed, used / max(received, 1) * 1e6, n / elapsed


def main():
    work = tempfile.mkdtemp()
    proc, port = broker(work)
    points = "\n".join(f"p{i} 1 out {4 * i} u32" for i in range(POINTS)) + "\n"
    path = os.path.join(work, "bench.points")
    with open(path, "w") as f:
        f.write(points)
    rows = []
    try:
        for channel in ("per-message", "persistent"):
            system = System()
            try:
                system.load(f"1 0 0 1 0 {4 * POINTS}\n")
                bridge = system.start([XCHGMQTT, "--config", "/dev/null", "--protocol", "1", "--points", path,
                                       "--broker", f"127.0.0.1:{port}", "--id", "gw", "--prefix", "bench",
                                       "--channel", channel, "--runtime-dir", work])
                bridge.wait_for("no set topics")
                if channel == "per-message":
                    b, fl = system.run(latency, port, SAMPLES, timeout=600)
                    med_b, med_f = statistics.median(b), statistics.median(fl)
                    p99_b = statistics.quantiles(b, n=100)[98]
                    p99_f = statistics.quantiles(fl, n=100)[98]
                    rows.append(f"| inputMemWrite -> subscriber (QoS 1), median | {med_b:.0f} µs | {med_f:.0f} µs "
                                f"| {med_b / med_f:.2f}x |")
                    rows.append(f"| inputMemWrite -> subscriber (QoS 1), 99th percentile | {p99_b:.0f} µs "
                                f"| {p99_f:.0f} µs | {p99_b / p99_f:.2f}x |")
                else:
                    rate, cpu_us, writes = system.run(throughput, port, SECONDS, bridge.pid, timeout=120)
                    rows.append(f"| points published per second, {POINTS} points changing "
                                f"({writes:,.0f} writes/s, persistent channel) | {rate:,.0f}/s | — | — |")
                    rows.append(f"| bridge CPU time per published point | {cpu_us:.1f} µs | — | — |")
            finally:
                system.close()
    finally:
        proc.terminate()
        proc.wait()
    print("| MQTT bridge | Bridge | Floor (client -> broker -> client) | Ratio |")
    print("|---|---|---|---|")
    for r in rows:
        print(r)


if __name__ == "__main__":
    sys.exit(main())
