"""The binding inside an isolated system: writes, supervised reads, ranges,
range events, status memory, bits, byte order and timers."""
import errno
import select
import time

import pytest

import busxchg

# Protocol 0 writes; protocol 1 receives bytes 0..15 of its input at 0..15
# and bytes 100..103 at 200..203.
TABLE = """\
# tag src_protocol src_offset dst_protocol dst_offset length
0x10 0 0 1 0 16
0x11 0 100 1 200 4
"""


@pytest.fixture
def system(busxchg_system):
    busxchg_system.load(TABLE, fieldbus_num=2)
    return busxchg_system


def write_as_0(*writes):
    """Writes (offset, data) pairs as protocol 0, without clearing it."""
    w = busxchg.Protocol.attach(0)
    for offset, data in writes:
        w.write(offset, data)


def test_write_reaches_the_owner_and_supervision_replaces_stale_bytes(system):
    def writer(data):
        import os
        pid = os.fork()  # a writer process of its own, inside the same system
        if pid == 0:
            busxchg.protocol._current = None
            try:
                write_as_0((0, data))
            finally:
                os._exit(0)
        return os.waitpid(pid, 0)[1]

    def cycle():
        p = busxchg.Protocol(1)
        p.serve()  # the writer's range event waits in its backlog
        p.register_out(1, 0, 4, fallback=b"\xee\xee\xee\xee", timeout_ms=50, init=busxchg.INIT_FROM_BUF)
        initial = p.read(0, 4)
        status = writer(b"\x01\x02\x03\x04")
        fresh = p.read(0, 4)
        time.sleep(0.1)  # twice the time-out: only the clock can pass it
        stale = p.read(0, 4)
        again = p.read(0, 4)
        return initial, status, fresh, stale, again, p.output_memory(1, 0, 4)

    initial, status, fresh, stale, again, raw = system.run(cycle)
    assert initial.data == b"\xee" * 4 and not initial.expired
    assert status == 0
    assert fresh.data == b"\x01\x02\x03\x04" and not fresh.expired and fresh.age_ms >= 0
    assert stale.data == b"\xee" * 4 and stale.expired and stale.age_ms >= 50
    assert again.expired  # the fallback stays until the next write
    assert raw == b"\xee" * 4  # replaced in the output memory too


def collect(server, sentinel, timeout=10):
    """Events until the one naming sentinel, then what is already queued."""
    events = []
    deadline = time.monotonic() + timeout
    while not any(sentinel in e.ids for e in events):
        e = server.wait(max(0, deadline - time.monotonic()))
        assert e is not None, f"no event for the sentinel range; got {events}"
        events.append(e)
    while True:
        e = server.wait(0)
        if e is None:
            return events
        events.append(e)


@pytest.mark.parametrize("mode, values, reports", [
    (busxchg.NOTIFY_CHANGED, [b"\x01", b"\x01", b"\x02"], 2),
    (busxchg.NOTIFY_ALWAYS, [b"\x01", b"\x01", b"\x02"], 3),
])
def test_range_events_carry_the_ids_of_the_registered_ranges(system, mode, values, reports):
    def owner():
        p = busxchg.Protocol(1)
        server = p.serve()
        watched = p.register_out(7, 5, 1, mode)
        other = p.register_out(7, 0, 1, busxchg.NOTIFY_ALWAYS)
        sentinel = p.register_out(8, 203, 1, busxchg.NOTIFY_ALWAYS)
        p.register_done()
        print("ready", flush=True)
        events = collect(server, sentinel)
        return watched, other, sentinel, events

    task = system.spawn(owner)
    task.wait_for("ready")

    def writer():
        w = busxchg.Protocol.attach(0)
        for v in values:
            w.write(5, v)
        w.write(103, b"\x09")

    system.run(writer)
    watched, other, sentinel, events = task.result()
    assert len({watched, other, sentinel}) == 3
    ids = [i for e in events for i in e.ids]
    assert ids.count(watched) == reports
    assert other not in ids
    assert ids.count(sentinel) == 1
    assert any(e.bit_offset == 5 * 8 and e.bit_size == 8 for e in events)


def test_server_descriptor_is_readable_exactly_while_work_waits(system):
    def owner():
        p = busxchg.Protocol(1)
        server = p.serve()
        a = p.register_out(1, 0, 1, busxchg.NOTIFY_ALWAYS)
        b = p.register_out(1, 1, 1, busxchg.NOTIFY_ALWAYS)
        idle = bool(select.select([server], [], [], 0)[0])
        print("ready", flush=True)
        got = []
        while len(got) < 2:  # each write is its own connection, then its message
            assert select.select([server], [], [], 10)[0], "no work within 10 s"
            e = server.wait(0)
            if e is not None:
                got.extend(e.ids)
        # The writers' connections end: closing them is the last work.
        rounds = 0
        while select.select([server], [], [], 0)[0] and rounds < 50:
            assert server.wait(0) is None
            rounds += 1
        after = bool(select.select([server], [], [], 0)[0])
        return a, b, idle, got, after

    task = system.spawn(owner)
    task.wait_for("ready")
    system.run(write_as_0, (0, b"\x01"), (1, b"\x02"))
    a, b, idle, got, after = task.result()
    assert not idle and not after
    assert sorted(got) == sorted([a, b])


def test_queued_events_keep_the_descriptor_readable_and_iteration_yields_them(system):
    def owner():
        p = busxchg.Protocol(1)
        server = p.serve()
        ids = [p.register_out(1, n, 1, busxchg.NOTIFY_ALWAYS) for n in range(3)]
        print("ready", flush=True)
        seen = []
        for event in server:
            seen.extend(event.ids)
            if len(seen) == 3:
                break
        return ids, seen

    task = system.spawn(owner)
    task.wait_for("ready")
    system.run(write_as_0, *[(n, b"\x05") for n in range(3)])
    ids, seen = task.result()
    assert sorted(seen) == sorted(ids)


def test_a_closed_server_frees_its_socket_for_the_next(system):
    def work():
        p = busxchg.Protocol(1)
        first = p.serve()
        first.close()
        with pytest.raises(busxchg.Error) as e:
            first.wait(0)
        second = p.serve()  # the same socket path, listened on again
        rid = p.register_out(1, 0, 1, busxchg.NOTIFY_ALWAYS)
        import os
        pid = os.fork()
        if pid == 0:
            busxchg.protocol._current = None
            try:
                write_as_0((0, b"\x01"))
            finally:
                os._exit(0)
        event = second.wait(10)
        os.waitpid(pid, 0)
        return e.value.errno, rid, event

    err, rid, event = system.run(work)
    assert err == errno.EBADF
    assert event is not None and event.ids == [rid]


def test_registrations_lookups_and_buffers(system):
    def owner():
        p = busxchg.Protocol(1)
        a = p.register_out(1, 300, 4, busxchg.NOTIFY_PERIODIC, private_data=-5)
        write = p.register_out(2, 10, 2, fallback=b"\x11\x22", init=busxchg.INIT_FROM_BUF)
        to_buf = p.register_out(3, 10, 2, fallback=b"\x00\x00", init=busxchg.INIT_TO_BUF)
        p.register_in(4, 1000, 8)
        ready_before = p.ranges_ready()
        p.register_done()
        found = dict(
            ids=(a, write, to_buf),
            range=p.range(a),
            private=p.private_data(a),
            outputs=[(r.range_id, r.start, r.length) for r in p.output_ranges()],
            inputs=[(r.start, r.end, r.owner_key) for r in p.input_ranges()],
            copied=p.user_buffer(to_buf),
            none=p.user_buffer(a),
            ready=(ready_before, p.ranges_ready(), p.ranges_ready(0)),
        )
        p.unregister_out(2)
        found["after"] = [r.range_id for r in p.output_ranges()]
        found["reused"] = p.register_out(5, 0, 1)
        return found

    f = system.run(owner)
    a, write, to_buf = f["ids"]
    assert f["range"].start == 300 and f["range"].end == 303 and f["range"].notify_mode == busxchg.NOTIFY_PERIODIC
    assert f["private"] == -5 and f["range"].private_data == -5
    assert f["outputs"] == [(write, 10, 2), (to_buf, 10, 2), (a, 300, 4)] or \
        f["outputs"] == [(to_buf, 10, 2), (write, 10, 2), (a, 300, 4)]
    assert f["inputs"] == [(1000, 1007, 4)]
    assert f["copied"] == b"\x11\x22"  # INIT_TO_BUF filled the buffer from the output memory
    assert f["none"] is None
    assert f["ready"] == (False, True, False)
    assert f["after"] == [to_buf, a]
    assert f["reused"] == write


@pytest.mark.parametrize("what, call, err", [
    ("a protocol outside 0..5", lambda: busxchg.Protocol(6), errno.EINVAL),
    ("a protocol past the table's count", lambda: busxchg.Protocol(2), errno.EINVAL),
    ("a range past the output memory", lambda: busxchg.Protocol(1).register_out(1, 4095, 2), errno.EINVAL),
    ("a time-out without fallback", lambda: busxchg.Protocol(1).register_out(1, 0, 2, timeout_ms=10),
     errno.EINVAL),
    ("a fallback of the wrong size", lambda: busxchg.Protocol(1).register_out(1, 0, 2, fallback=b"\x01"),
     errno.EINVAL),
    ("a read past the output memory", lambda: busxchg.Protocol(1).read(4090, 7), errno.EINVAL),
    ("status bytes past the status memory", lambda: busxchg.Protocol(1).write_status(510, b"abc"),
     errno.EINVAL),
    ("a second protocol in one process", lambda: (busxchg.Protocol(1), busxchg.Protocol.attach(0)),
     errno.EBUSY),
    ("a second server", lambda: [busxchg.Protocol(1).serve() for _ in range(2)], errno.EBUSY),
    ("bits beyond the buffer", lambda: busxchg.Protocol(0).write_bits(0, b"\x01", 9), errno.EINVAL),
])
def test_failures_raise_error_with_their_errno(system, what, call, err):
    def attempt():
        try:
            call()
        except busxchg.Error as e:
            return e.errno, str(e)
        return None

    got = system.run(attempt)
    assert got is not None, f"{what}: no error"
    assert got[0] == err, f"{what}: {got[1]}"


def test_attaching_before_the_loader_ran_says_so(busxchg_system):
    def attempt():
        with pytest.raises(busxchg.Error) as e:
            busxchg.Protocol(0)
        with pytest.raises(busxchg.Error) as t:
            busxchg.table()
        return e.value.errno, t.value.errno, str(t.value)

    init, table, message = busxchg_system.run(attempt)
    assert init == errno.ENOENT and table == errno.ENOENT
    assert "run the loader first" in message


def test_bits_status_byte_order_and_table(system):
    def work():
        owner = busxchg.Protocol(1)
        owner.serve()
        owner.register_out(1, 0, 2)
        import os
        pid = os.fork()
        if pid == 0:
            busxchg.protocol._current = None
            busxchg.Protocol.attach(0).write_bits(3, b"\xa0", 3)  # bits 101 into bits 3..5
            os._exit(0)
        os.waitpid(pid, 0)
        owner.write_status(0, b"\x01\x02")
        owner.fill_status(2, 2, 0x1FF)
        owner.set_status_bit(33)
        return dict(
            byte=owner.output_memory(1, 0, 1),
            bits=owner.read_bits(3, 3).data,
            status=owner.read_status(0, 5),
            table=busxchg.table(),
            count=busxchg.protocol_count(),
        )

    got = system.run(work)
    assert got["byte"] == bytes([0b101 << 3 & 0xFF]) or got["byte"] == bytes([0b00101000])
    assert got["bits"] == b"\xa0"
    assert got["status"] == b"\x01\x02\xff\xff\x02"
    assert got["table"] == [busxchg.TableEntry(0x10, 0, 0, 1, 0, 16), busxchg.TableEntry(0x11, 0, 100, 1, 200, 4)]
    assert got["count"] == 2


@pytest.mark.parametrize("kind, data, expected", [
    (busxchg.SWAP_16, b"ABCDE", b"BADCE"),
    (busxchg.SWAP_HALVES_32, b"ABCDEF", b"CDABEF"),
    (busxchg.SWAP_32, b"ABCDEFGH", b"DCBAHGFE"),
    (99, b"ABCD", b"ABCD"),
    (busxchg.SWAP_32, b"", b""),
])
def test_swap(kind, data, expected):
    assert busxchg.swap(kind, data) == expected


def test_timers_run_their_handlers_and_raise_their_exceptions(system):
    def work():
        p = busxchg.Protocol(1)
        fired = []
        p.create_timer(60_000, lambda: fired.append("now"), busxchg.TIMER_PERIODIC_NOW)
        once = p.create_timer(60_000, lambda: fired.append("later"), busxchg.TIMER_ONCE)
        wait = p.run_timers()
        once.delete()

        def bad():
            raise ValueError("from a timer")

        p.create_timer(0, bad, busxchg.TIMER_ONCE)
        try:
            p.run_timers()
        except ValueError as e:
            return fired[:1], wait, str(e)
        return fired, wait, None

    fired, wait, raised = system.run(work)
    assert fired == ["now"]
    assert 0 < wait <= 60_000
    assert raised == "from a timer"
