"""A test bench for the example consumer (examples/consumer.c), protocol 1.

Runs with the pytest plugin of the busxchg package:

    BUSXCHG_CONSUMER=build/examples/consumer pytest examples/python

Each test gets an isolated system (busxchg_system): the demo table is
loaded, the consumer started in it, and the test writes as protocol 0.
"""
import os
from pathlib import Path

import pytest

import busxchg

GATEWAY_CFG = Path(__file__).resolve().parents[1] / "gateway.cfg"
VALUE = 8  # the consumer's supervised range "value": bytes 8..9, 1000 ms, fallback ff ff


@pytest.fixture
def consumer(busxchg_system):
    program = os.environ.get("BUSXCHG_CONSUMER")
    if not program:
        pytest.skip("set BUSXCHG_CONSUMER to the built example consumer")
    busxchg_system.load(GATEWAY_CFG.read_text(), fieldbus_num=2)
    process = busxchg_system.start([program])
    process.wait_for(r"consumer: protocol 1 ready")
    return process


def write_as_protocol_0(offset, data):
    busxchg.Protocol(0).write(offset, data)


def read_output_of_1(offset, size):
    # From another process, as a tool would: the bytes as they are.
    return busxchg.Protocol.attach(0).output_memory(1, offset, size)


def test_consumer_gets_the_value_then_its_fallback(busxchg_system, consumer):
    busxchg_system.run(write_as_protocol_0, VALUE, b"\x12\x34")

    consumer.wait_for(r"event bits 64\+16: value \(bytes 8\.\.9\) = 12 34\n")
    assert busxchg_system.run(read_output_of_1, VALUE, 2) == b"\x12\x34"

    # Nothing writes the value again: after its 1000 ms the consumer's
    # supervision replaces it by the fallback, in the output memory too.
    consumer.wait_for(r"fallback: value \(bytes 8\.\.9\) not updated for \d+ ms, replaced by ff ff\n")
    assert busxchg_system.run(read_output_of_1, VALUE, 2) == b"\xff\xff"

    assert consumer.stop() == 0  # it ends its loop on SIGTERM
    assert "consumer: stopped" in consumer.output


def test_consumer_reports_a_changed_pattern_once(busxchg_system, consumer):
    for pattern in (b"\x5a", b"\x5a", b"\xa5"):
        busxchg_system.run(write_as_protocol_0, 4, pattern)
    consumer.wait_for(r"pattern \(byte 4\) = a5\n")
    assert consumer.output.count("pattern (byte 4) = 5a") == 1  # mode 1: a change only
