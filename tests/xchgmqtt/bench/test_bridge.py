"""The bridge against Debian's mosquitto: typed values out and in, expiry,
the state and its will, a broker restart, bad payloads, refused
credentials, and two gateways on one broker."""
import json
import math
import os
import signal
import subprocess
import time

import pytest

from conftest import Subscriber

OUT = "busxchg/gw1/out/"
IN = "busxchg/gw1/in/"


def test_a_write_by_another_protocol_arrives_as_typed_json(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    ex.send(0, "41 c8 00 00")          # f32 25.0
    ex.send(4, "01 02")                # u16 258
    ex.send(6, "08")                   # bit 3
    ex.send(8, "ff 38")                # i16 -200, scaled by 0.1
    ex.send(10, "68 69 00 00 00 00")   # "hi"
    for name, value in [("temp", 25.0), ("count", 258), ("valve", True), ("level", -20.0), ("name", "hi")]:
        msg = subscriber.next(OUT + name)
        assert msg["value"] == value and type(msg["value"]) is type(value), msg
        assert msg["quality"] == "good"
        assert msg["age_ms"] >= 0 and msg["ts"].endswith("Z")
    # Retained: a subscriber that comes later gets the last value at once.
    late = Subscriber(ex.broker.port, OUT + "count")
    try:
        assert late.next(OUT + "count")["value"] == 258
    finally:
        late.close()


def test_deadband_keeps_small_changes_back(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    ex.send(4, "00 0a")   # 10
    assert subscriber.next(OUT + "count")["value"] == 10
    ex.send(4, "00 0e")   # 14: within 5
    ex.send(4, "00 0f")   # 15: passes
    assert subscriber.next(OUT + "count")["value"] == 15
    ex.send(8, "03 e8")   # level 100.0
    assert subscriber.next(OUT + "level")["value"] == 100.0
    ex.send(8, "04 4c")   # 110.0: 10 % of 100 passes
    assert subscriber.next(OUT + "level")["value"] == 110.0
    assert [json.loads(p)["value"] for p in subscriber.payloads(OUT + "count")] == [10, 15]
    ex.status_until(lambda s: int(s["dropped_by_deadband"]) == 1)


def test_a_set_reaches_the_other_protocols_output_memory(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    subscriber.publish(IN + "setpoint/set", b"21.5")
    subscriber.publish(IN + "label/set", b'{"value": "ok"}')
    subscriber.publish(IN + "raw/set", b'"beef"')
    ex.send(0, "00")  # a marker after the sets: the bridge has handled them once it publishes it
    subscriber.next(OUT + "temp")
    deadline = time.monotonic() + 10
    while ex.output(100, 10) != bytes.fromhex("00d7 0000 6f6b0000 beef".replace(" ", "")):
        assert time.monotonic() < deadline, ex.output(100, 10).hex()
        time.sleep(0.05)  # the writes go through the exchange, which has no signal to wait on
    # A bool changes its own bit only.
    subscriber.publish(IN + "enable/set", b"true")
    deadline = time.monotonic() + 10
    while ex.output(102, 1) != b"\x02":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert ex.output(100, 2) == bytes.fromhex("00d7")
    ex.status_until(lambda s: int(s["inputs_written"]) == 4)


BAD = [
    ("setpoint", b"", "empty"),
    ("setpoint", b"abc", "not JSON"),
    ("setpoint", b"999", "above max"),
    ("setpoint", b"-50.5", "below min"),
    ("setpoint", b"true", "boolean"),
    ("setpoint", b"[1]", "a number, a boolean or a string"),
    ("setpoint", b'{"v": 1}', "value"),
    ("setpoint", b"1 2", "text after"),
    ("setpoint", b"1" * 5000, "longer than"),
    ("enable", b"2", ""),
    ("label", b'"toolong"', "at most"),
    ("label", b'"\xff"', "UTF-8"),
    ("raw", b'"abc"', ""),
]


def test_bad_payloads_write_nothing_and_are_answered(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    before = ex.output(100, 16)
    for name, payload, reason in BAD:
        subscriber.publish(IN + name + "/set", payload)
        answer = subscriber.next(IN + name + "/error")
        assert reason in answer["error"], (payload, answer)
    assert all(not retain for t, p, retain in subscriber.seen if t.endswith("/error"))
    assert ex.output(100, 16) == before
    status = ex.status_until(lambda s: int(s["inputs_refused"]) == len(BAD))
    assert int(status["inputs_written"]) == 0


def test_a_retained_set_is_not_written(exchange, subscriber):
    ex = exchange()
    subscriber.publish(IN + "setpoint/set", b"12", retain=True)
    ex.start_bridge()
    assert "retained" in subscriber.next(IN + "setpoint/error")["error"]
    assert ex.output(100, 2) == b"\0\0"
    subscriber.publish(IN + "setpoint/set", b"", retain=True)  # clears it on the broker


def test_an_expired_point_is_published_as_expired_then_good_again(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    ex.send(0, "41 c8 00 00")
    assert subscriber.next(OUT + "temp")["quality"] == "good"
    expired = subscriber.next(OUT + "temp", lambda m: m["quality"] == "expired")
    assert expired["value"] == -1.0 and expired["age_ms"] >= 300
    ex.send(0, "41 c8 00 00")
    fresh = subscriber.next(OUT + "temp")
    assert fresh["quality"] == "good" and fresh["value"] == 25.0
    assert [json.loads(p)["quality"] for p in subscriber.payloads(OUT + "temp")] == ["good", "expired", "good"]


def test_online_then_offline_from_the_will_when_killed(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    assert subscriber.next("busxchg/gw1/state") == "online"
    ex.bridge.signal(signal.SIGKILL)
    assert subscriber.next("busxchg/gw1/state") == "offline"


def test_offline_on_a_clean_stop(exchange, subscriber):
    ex = exchange()
    ex.start_bridge()
    assert subscriber.next("busxchg/gw1/state") == "online"
    assert ex.bridge.stop() == 0
    assert subscriber.next("busxchg/gw1/state") == "offline"
    assert ex.status()["running"] == "no"


@pytest.mark.parametrize("persistence", [False, True], ids=["memory", "persistent"])
def test_after_a_broker_restart_every_last_value_arrives(exchange, broker, tmp_path, persistence):
    if persistence:
        broker.stop()
        text = broker.conf.read_text().replace("persistence false",
                                               f"persistence true\npersistence_location {tmp_path}/")
        broker.conf.write_text(text)
        broker.start()
    ex = exchange()
    ex.start_bridge()
    ex.send(4, "00 10")
    ex.send(10, "61 00 00 00 00 00")
    first = Subscriber(broker.port, OUT + "#")
    first.next(OUT + "count")
    first.next(OUT + "name")
    first.close()
    broker.stop()
    ex.bridge.wait_for("link lost|no link")
    for n in range(21, 42, 5):   # values change while the broker is away (16 to 41, past the deadband)
        ex.send(4, f"00 {n:02x}")
    ex.send(6, "08")
    broker.start()
    ex.bridge.wait_for("subscribed to")
    after = Subscriber(broker.port, OUT + "#")
    try:
        assert after.next(OUT + "count", lambda m: m["value"] == 41)["quality"] == "good"
        assert after.next(OUT + "valve")["value"] is True
        assert after.next(OUT + "name")["value"] == "a"
        # Nothing arrives half or mixed: every message is one whole value of its point.
        for topic, payload, retain in after.seen:
            msg = json.loads(payload)
            assert set(msg) == {"value", "quality", "age_ms", "ts"}, payload
            if topic == OUT + "count":
                assert msg["value"] in (16, 21, 26, 31, 36, 41), payload
    finally:
        after.close()
    ex.status_until(lambda s: s["reconnections"] == "1" and s["pending"] == "0")


def test_credentials_refused_give_a_clear_message_and_status(tmp_path, exchange):
    from conftest import Broker
    pw = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(pw), "gw", "right"], check=True)
    os.chmod(pw, 0o644)
    b = Broker(tmp_path, f"password_file {pw}\n")
    b.conf.write_text(b.conf.read_text().replace("allow_anonymous true", "allow_anonymous false"))
    b.stop()
    b.start()
    try:
        cred = tmp_path / "cred"
        cred.write_text("username=gw\npassword=wrong-secret\n")
        os.chmod(cred, 0o600)
        ex = exchange("gwc")
        ex.broker = b
        ex.args = ["--credentials", str(cred)]
        bridge = ex.start_bridge(wait=False)
        assert bridge.wait(20) == 4
        assert "refused the credentials" in bridge.output
        assert "wrong-secret" not in bridge.output
        assert "not authorised" in ex.status()["link"]
        # The right ones let it in.
        cred.write_text("username=gw\npassword=right\n")
        ex.start_bridge()
        # A file others may read is refused before anything is sent.
        os.chmod(cred, 0o644)
        refused = ex.system.start(ex.bridge.argv)
        assert refused.wait(10) == 1
        assert "group or others" in refused.output and "right" not in refused.output.replace("rights", "")
    finally:
        b.stop()


def test_two_gateways_on_one_broker(exchange, subscriber):
    a = exchange("gwA")
    b = exchange("gwB")
    a.start_bridge()
    b.start_bridge()
    a.send(4, "00 01")
    b.send(4, "00 02")
    assert subscriber.next("busxchg/gwA/out/count")["value"] == 1
    assert subscriber.next("busxchg/gwB/out/count")["value"] == 2
    watcher = Subscriber(a.broker.port, "busxchg/+/state")
    try:
        assert watcher.next("busxchg/gwA/state") == "online"
        assert watcher.next("busxchg/gwB/state") == "online"
    finally:
        watcher.close()
    # Their sets stay apart: each reaches its own exchange.
    subscriber.publish("busxchg/gwB/in/setpoint/set", b"1")
    b.send(0, "00")
    subscriber.next("busxchg/gwB/out/temp")
    deadline = time.monotonic() + 10
    while b.output(100, 2) != bytes.fromhex("000a"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert a.output(100, 2) == b"\0\0"
    b.bridge.signal(signal.SIGKILL)
    subscriber.next("busxchg/gwB/state", lambda v: v == "offline")
    assert subscriber.payloads("busxchg/gwA/state") == [b"online"]


def test_the_service_manager_hears_ready_and_the_watchdog(exchange, subscriber, tmp_path):
    import socket as so
    path = str(tmp_path / "notify")
    manager = so.socket(so.AF_UNIX, so.SOCK_DGRAM)
    manager.bind(path)
    manager.settimeout(10)
    ex = exchange(env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "400000"})
    ex.start_bridge(wait=False)
    lines = []
    while "WATCHDOG=1" not in lines or not any(l.startswith("STATUS=link up") for l in lines):
        lines += manager.recv(4096).decode().splitlines()
    assert lines[0] == "READY=1"
    ex.bridge.stop()
    while "STOPPING=1" not in lines:
        lines += manager.recv(4096).decode().splitlines()
    manager.close()


def test_tls_with_the_given_authority(tmp_path, exchange):
    from conftest import Broker
    d = tmp_path
    openssl = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2"]
    subprocess.run([*openssl, "-keyout", d / "ca.key", "-out", d / "ca.crt", "-subj", "/CN=test-ca"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "srv.key", "-out",
                    d / "srv.csr", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", d / "srv.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", d / "ext", "-out", d / "srv.crt"],
                   check=True, capture_output=True)
    b = Broker(d, f"cafile {d}/ca.crt\ncertfile {d}/srv.crt\nkeyfile {d}/srv.key\n")
    try:
        ex = exchange("gwt")
        ex.broker = b
        ex.args = ["--tls-ca", str(d / "ca.crt")]
        ex.start_bridge()
        # Another authority is not trusted: no link.
        subprocess.run([*openssl, "-keyout", d / "other.key", "-out", d / "other.crt", "-subj", "/CN=other"],
                       check=True, capture_output=True)
        other = ex.system.start([*ex.bridge.argv[:-1], str(d / "other.crt"), "--id", "gwo"])
        other.wait_for("no link to broker")
        assert "link up" not in other.output
    finally:
        b.stop()
