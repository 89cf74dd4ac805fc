"""The bridge against a real broker: Debian's mosquitto on 127.0.0.1 and
paho clients, in the private network namespace the test command runs in
(``unshare --net``); every exchange is a busxchg.System of its own (private
IPC and mount namespaces).  Writes come from xchgsend and output memory is
read with xchgdump, so the bench needs no library in this interpreter and
runs the sanitizer builds' programs as they are."""
from __future__ import annotations

import json
import os
import pwd
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import paho.mqtt.client as mqtt
import pytest

from busxchg.system import System

XCHGMQTT = os.environ.get("XCHGMQTT", "xchgmqtt")
XCHGSEND = os.environ.get("XCHGSEND", "xchgsend")
XCHGDUMP = os.environ.get("XCHGDUMP", "xchgdump")
MOSQUITTO = os.environ.get("MOSQUITTO", "/usr/sbin/mosquitto")

# Protocol 0 writes the bridge's out points; the bridge is protocol 1 and
# its in points reach protocol 0's output memory from byte 100.
TABLE = """\
1 0 0 1 0 64
2 1 0 0 100 16
"""

POINTS = """\
temp    1 out 0 f32 unit=C timeout=300 fallback=-1
count   1 out 4 u16 deadband=5
valve   1 out 6 bool bit=3
level   1 out 8 i16 scale=0.1 deadband=10%
name    1 out 10 string:6
setpoint 1 in 0 i16 scale=0.1 min=-50 max=150
enable  1 in 2 bool bit=1
label   1 in 4 string:4
raw     1 in 8 bytes:2
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1 with a configuration of its own."""

    def __init__(self, workdir: Path, extra: str = "") -> None:
        self.port = free_port()
        self.conf = workdir / f"mosquitto-{self.port}.conf"
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nset_tcp_nodelay true\n"
                             f"allow_anonymous true\npersistence false\n"
                             # as root it would change to its own user, who cannot read the test's files
                             f"user {pwd.getpwuid(os.geteuid()).pw_name}\n{extra}")
        self.proc: Optional[subprocess.Popen] = None
        self.start()

    def start(self) -> None:
        self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"mosquitto ended: {self.proc.stderr.read().decode()}")
                if time.monotonic() > deadline:
                    raise RuntimeError("mosquitto does not listen within 10 s")
                time.sleep(0.02)  # polling a port that has no readiness signal

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None


class Subscriber:
    """A paho client that keeps every message it receives; each topic is
    read in the order its messages came, whatever came on other topics."""

    def __init__(self, port: int, topic: str = "#", **connect: str) -> None:
        self.seen: List[Tuple[str, bytes, bool]] = []
        self._read: Dict[str, int] = {}
        self._cond = threading.Condition()
        self.client = mqtt.Client()
        if connect.get("username"):
            self.client.username_pw_set(connect["username"], connect.get("password"))
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.subscribe(topic, qos=1)
        assert subscribed.wait(10), "the broker did not confirm the subscription"

    def _on_message(self, client, userdata, m) -> None:
        with self._cond:
            self.seen.append((m.topic, bytes(m.payload), bool(m.retain)))
            self._cond.notify_all()

    def payloads(self, topic: str) -> List[bytes]:
        with self._cond:
            return [p for t, p, r in self.seen if t == topic]

    def next(self, topic: str, predicate: Callable = lambda v: True, timeout: float = 10):
        """The next message on topic (its JSON, else its text) for which
        predicate holds; the ones before it on that topic are passed."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                mine = [i for i, (t, p, r) in enumerate(self.seen) if t == topic]
                for k in range(self._read.get(topic, 0), len(mine)):
                    payload = self.seen[mine[k]][1]
                    try:
                        value = json.loads(payload)
                    except ValueError:
                        value = payload.decode(errors="replace")
                    if predicate(value):
                        self._read[topic] = k + 1
                        return value
                self._read[topic] = len(mine)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no message on {topic} within {timeout} s; seen: {self.seen[-20:]}")
                self._cond.wait(left)

    def publish(self, topic: str, payload: bytes, retain: bool = False) -> None:
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


class Exchange:
    """A system with the table loaded, and its bridge."""

    def __init__(self, workdir: Path, broker: Broker, gateway: str, points: str = POINTS,
                 args: List[str] = (), env: Dict[str, str] = None) -> None:
        self.system = System()
        self.system.load(TABLE)
        self.workdir = workdir
        self.points = workdir / f"{gateway}.points"
        self.points.write_text(points)
        self.runtime = workdir / f"run-{gateway}"
        self.gateway = gateway
        self.broker = broker
        self.args = list(args)
        self.env = dict(env or {})
        self.bridge = None

    def start_bridge(self, wait: bool = True):
        argv = [XCHGMQTT, "--config", "/dev/null", "--protocol", "1", "--points", str(self.points),
                "--broker", f"127.0.0.1:{self.broker.port}", "--id", self.gateway,
                "--runtime-dir", str(self.runtime), *self.args]
        self.bridge = self.system.start(argv, env=self.env)
        if wait:
            # Its set topics are subscribed once the broker has confirmed them.
            self.bridge.wait_for("subscribed to|no set topics")
        return self.bridge

    def send(self, offset: int, hexbytes: str) -> None:
        out = self.system.start([XCHGSEND, "-p", "0", str(offset), *hexbytes.split()])
        assert out.wait(10) == 0, out.output

    def output(self, offset: int, length: int) -> bytes:
        p = self.system.start([XCHGDUMP, "-p", "0", "--out", f"{offset}:{length}", "--json"])
        assert p.wait(10) == 0, p.output
        doc = json.loads(p.output)
        return bytes.fromhex(find_hex(doc))

    def status(self) -> Dict[str, str]:
        p = self.system.start([XCHGMQTT, "--config", "/dev/null", "--status", "--protocol", "1",
                               "--runtime-dir", str(self.runtime)])
        p.wait(10)
        return dict(line.split(": ", 1) for line in p.output.splitlines() if ": " in line)

    def status_until(self, predicate: Callable[[Dict[str, str]], bool], timeout: float = 10) -> Dict[str, str]:
        """The status once predicate holds for it: the bridge rewrites its
        file within a second of a change, and a file gives no signal."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.status()
            if status and predicate(status):
                return status
            if time.monotonic() > deadline:
                raise AssertionError(f"status within {timeout} s: {status}")
            time.sleep(0.1)

    def close(self) -> None:
        self.system.close()


def find_hex(doc) -> str:
    """The hex text of the one dump of output bytes in xchgdump's JSON."""
    if isinstance(doc, dict):
        for k, v in doc.items():
            if k in ("hex", "bytes", "data") and isinstance(v, str):
                return v.replace(" ", "")
            found = find_hex(v)
            if found is not None:
                return found
    if isinstance(doc, list):
        for v in doc:
            found = find_hex(v)
            if found is not None:
                return found
    return None


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    yield b
    b.stop()


@pytest.fixture
def subscriber(broker):
    s = Subscriber(broker.port)
    yield s
    s.close()


@pytest.fixture
def exchange(tmp_path, broker):
    made = []

    def make(gateway: str = "gw1", **kw) -> Exchange:
        e = Exchange(tmp_path, broker, gateway, **kw)
        made.append(e)
        return e

    yield make
    for e in made:
        e.close()
