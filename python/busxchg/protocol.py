"""A protocol process's view of the system: ``Protocol`` and its server."""
from __future__ import annotations

import collections
import ctypes
import errno
import os
import select
import stat
import time
from typing import Any, Callable, Deque, Dict, Iterator, List, NamedTuple, Optional, Union

from . import _lib
from ._lib import Error, Expired, call, fail
from .points import Point, Points, Value, decode_point, encode_point

Bytes = Union[bytes, bytearray, memoryview]

NOTIFY_CHANGED = 1
NOTIFY_ALWAYS = 2
NOTIFY_PERIODIC = 4

INIT_NONE = 0
INIT_FROM_BUF = 1
INIT_TO_BUF = 2

STATE_WRITTEN = 0x01
STATE_CHANGED = 0x02
STATE_QUEUED = 0x08
STATE_HIT = 0x10

SWAP_16 = 1
SWAP_HALVES_32 = 2
SWAP_32 = 3

TIMER_ONCE = 0
TIMER_PERIODIC = 1
TIMER_PERIODIC_NOW = 2

CLOCK_PER_BYTE = 0
CLOCK_PER_CALL = 1


class Reading(NamedTuple):
    """What a supervised read returned."""

    data: bytes
    #: a supervised byte had passed its time-out and reads as its fallback
    expired: bool
    #: milliseconds since the oldest supervised byte read was written or
    #: touched (0 when none of them is supervised)
    age_ms: int


class Range(NamedTuple):
    """A copy of one range descriptor (``MemRange``)."""

    range_id: int
    start: int
    end: int
    owner_key: int
    notify_mode: int
    private_data: int
    state: int
    last_notify_ms: int

    @property
    def length(self) -> int:
        return self.end - self.start + 1


class Event(NamedTuple):
    """One range event: the ids of the ranges a write reported."""

    ids: List[int]
    #: the writer's request, in bits
    bit_offset: int
    bit_size: int


class TableEntry(NamedTuple):
    """One entry of the exchange table."""

    tag: int
    src_protocol: int
    src_offset: int
    dst_protocol: int
    dst_offset: int
    length: int


def _range_of(p: Any) -> Range:
    r = p.contents
    return Range(r.range_id, r.start, r.end, r.owner_key, r.notify_mode, r.private_data, r.state,
                 r.last_notify_ms)


def _check_count(name: str, value: int) -> None:
    if not 0 <= value <= 0x7FFFFFFF:
        raise fail(errno.EINVAL, f"{name} {value} outside 0..2^31-1")


_current: Optional["Protocol"] = None


class Protocol:
    """This process as protocol ``index``, the way a protocol process starts:
    ``protoMemInit(index)`` attaches the table and every protocol memory and
    clears this protocol's own.  Use :meth:`attach` to act as a protocol
    without clearing it, as the tools do.  One protocol per process, as in
    C: a second one raises :class:`Error` (EBUSY).

    The object keeps every buffer the library holds a pointer to (the
    buffers of :meth:`register_out`) until its range is unregistered.
    """

    def __init__(self, index: int, *, points: Optional[Points] = None, _clear: bool = True) -> None:
        global _current
        _lib.check_may_attach()
        if _current is not None:
            raise fail(errno.EBUSY, f"busxchg: this process is protocol {_current.index} already; "
                                    "one protocol per process")
        name = "protoMemInit" if _clear else "protoMemAttach"
        call(name, index, what=f"{name}({index})")
        self.index = index
        #: the points of read_point and write_point
        self.points = points
        self._buffers: Dict[int, Dict[int, Any]] = {}   # owner key -> range id -> buffer
        self._server: Optional[Server] = None
        self._timers: Dict[int, Timer] = {}
        self._finished: List[Timer] = []
        _current = self

    @classmethod
    def attach(cls, index: int, *, points: Optional[Points] = None) -> "Protocol":
        """Acts as protocol ``index`` without clearing anything
        (``protoMemAttach``): its running owner keeps its registrations."""
        return cls(index, points=points, _clear=False)

    def __repr__(self) -> str:
        return f"busxchg.Protocol({self.index})"

    # ---- input ------------------------------------------------------------

    def write(self, offset: int, data: Bytes, *, strict: bool = True) -> None:
        """Writes input bytes at input ``offset`` through the exchange table
        (``inputMemWrite``) and sends the range events it causes.  A write
        whose bytes no entry maps (all or some of them) would reach nobody
        and is refused with :class:`Error` (ENXIO), as xchgsend refuses it;
        ``strict=False`` hands it to the library as it is."""
        raw = bytes(data)
        _lib.check_int_args("inputMemWrite", [ctypes.c_int, ctypes.c_int], (offset, len(raw)))
        if strict:
            why = _refusal(_table(), self.index, offset, len(raw))
            if why:
                raise fail(errno.ENXIO, f"busxchg: write of {len(raw)} bytes at {offset} refused: {why}")
        call("inputMemWrite", offset, len(raw), raw, what=f"inputMemWrite({offset}, {len(raw)} bytes)")

    def write_bits(self, bit_offset: int, bits: Bytes, bit_count: int) -> None:
        """Writes ``bit_count`` input bits from ``bit_offset``
        (``inputMemWriteBit``); ``bits`` packed most significant first."""
        raw = bytes(bits)
        if bit_count > 8 * len(raw):
            raise fail(errno.EINVAL, f"inputMemWriteBit: {bit_count} bits from {len(raw)} bytes")
        call("inputMemWriteBit", bit_offset, bit_count, raw or None,
             what=f"inputMemWriteBit({bit_offset}, {bit_count})")

    def touch(self, offset: int, size: int, touch: int = 1) -> None:
        """Refreshes the mapped destination bytes' time stamps and sets their
        touch state (``inputMemTouch``); nonzero exempts them from supervision."""
        call("inputMemTouch", offset, size, touch, what=f"inputMemTouch({offset}, {size}, {touch})")

    # ---- typed points --------------------------------------------------------

    def _point(self, name: str) -> Point:
        if self.points is None:
            raise fail(errno.EINVAL, f"busxchg: protocol {self.index} has no points file "
                                     "(Protocol(index, points=busxchg.Points(...)))")
        try:
            return self.points[name]
        except KeyError as e:
            raise fail(errno.ENOENT, f"busxchg: {e.args[0]}") from None

    def read_point(self, name: str) -> Value:
        """The value of point ``name``: an out point of this protocol read
        under supervision (``outputMemRead``), an in point as the first
        entry that maps it put it into its destination.  Raises
        :class:`busxchg.Expired` (with ``fallback``, the value the expired
        bytes read as, and ``age_ms``) when supervised bytes have expired."""
        p = self._point(name)
        if p.direction == "out":
            if p.protocol != self.index:
                raise fail(errno.EINVAL, f"busxchg: {name} lies in the output memory of protocol {p.protocol}, "
                                         f"and a supervised read reads only the own ({self.index})")
            r = self.read(p.offset, p.size)
            value = decode_point(p, r.data)
            if r.expired:
                raise Expired(f"busxchg: {name} has expired ({r.age_ms} ms since it was written); "
                              f"it reads as its fallback {value!r}", value, r.age_ms)
            return value
        dst, at = self._destination(p)
        return decode_point(p, self.output_memory(dst, at, p.size))

    def write_point(self, name: str, value: Value) -> None:
        """Encodes ``value`` for the in point ``name`` and writes it
        (``inputMemWrite``); a bool changes only its bit.  ValueError, and
        nothing written, when the value does not fit the point (its type,
        scale and offset, min and max); :class:`Error` for an out point (the
        exchange table writes it), a point of another protocol, or bytes no
        entry maps."""
        p = self._point(name)
        if p.direction == "out":
            raise fail(errno.EINVAL, f"busxchg: {name} is an out point: the exchange table writes it")
        if p.protocol != self.index:
            raise fail(errno.EINVAL, f"busxchg: {name} is an input of protocol {p.protocol}, this is {self.index}")
        raw = encode_point(p, value)
        why = _refusal(_table(), p.protocol, p.offset, p.size)
        if why:
            raise fail(errno.ENXIO, f"busxchg: {name} reaches nobody: {why}")
        if p.type == "bool":
            # The input byte exists only in the destinations: the bits beside
            # the point's are taken from the first one, so that they stay.
            dst, at = self._destination(p)
            raw = encode_point(p, value, self.output_memory(dst, at, 1))
        self.write(p.offset, raw, strict=False)

    def _destination(self, p: Point) -> "tuple[int, int]":
        t = _table()
        why = _refusal(t, p.protocol, p.offset, p.size)
        if why:
            raise fail(errno.ENXIO, f"busxchg: {p.name} reaches nobody: {why}")
        e = _applying(t, p.protocol, p.offset, p.size)[0][1]
        at = e.dst_offset + p.offset - e.src_offset
        if e.dst_protocol < 0 or at < 0 or at + p.size > _lib.OUT_MEM_SIZE:
            raise fail(errno.ENXIO, f"busxchg: {p.name} is mapped outside every output memory")
        return e.dst_protocol, at

    # ---- output -----------------------------------------------------------

    def read(self, offset: int, size: int) -> Reading:
        """Reads own output bytes under supervision (``outputMemRead``)."""
        _check_count("size", size)
        buf = ctypes.create_string_buffer(max(size, 1))
        stamp = ctypes.c_int32(_lib.clock_ms())
        rc = call("outputMemRead", offset, size, buf, ctypes.byref(stamp), what=f"outputMemRead({offset}, {size})")
        return Reading(buf.raw[:size], rc == 1, max(0, _lib.ms_since(stamp.value)))

    def read_bits(self, bit_offset: int, bit_count: int) -> Reading:
        """Reads own output bits (``outputMemReadBit``); ``data`` holds them
        packed most significant first in (bit_count + 7) // 8 bytes."""
        _check_count("bit_count", bit_count)
        size = (bit_count + 7) // 8
        buf = ctypes.create_string_buffer(max(size, 1))
        stamp = ctypes.c_int32(_lib.clock_ms())
        rc = call("outputMemReadBit", bit_offset, bit_count, buf, ctypes.byref(stamp),
                  what=f"outputMemReadBit({bit_offset}, {bit_count})")
        return Reading(buf.raw[:size], rc == 1, max(0, _lib.ms_since(stamp.value)))

    def output_memory(self, index: Optional[int] = None, offset: int = 0, size: int = _lib.OUT_MEM_SIZE) -> bytes:
        """A copy of output bytes of any protocol (``protoOutputMemGet``),
        as they are: no supervision, no fallback."""
        index = self.index if index is None else index
        if offset < 0 or size < 0 or offset + size > _lib.OUT_MEM_SIZE:
            raise fail(errno.EINVAL, f"output bytes {offset}+{size} outside 0..{_lib.OUT_MEM_SIZE}")
        base = call("protoOutputMemGet", index, what=f"protoOutputMemGet({index})", failed=lambda r: not r)
        return ctypes.string_at(base + offset, size)

    # ---- registry ---------------------------------------------------------

    def register_out(self, key: int, start: int, length: int, mode: int = NOTIFY_CHANGED,
                     fallback: Optional[Bytes] = None, timeout_ms: int = 0, init: int = INIT_NONE,
                     private_data: int = 0) -> int:
        """Registers the output range ``start``..``start+length-1`` and returns
        its id, the one its range events carry.  ``fallback`` (``length``
        bytes) is the buffer of the C call: the fallback values of a range
        with ``timeout_ms``, copied into the output memory with
        ``INIT_FROM_BUF`` (zeros without it), filled from it with
        ``INIT_TO_BUF`` (see :meth:`user_buffer`)."""
        buf = None
        if fallback is not None:
            raw = bytes(fallback)
            if len(raw) != length:
                raise fail(errno.EINVAL, f"register_mem_out: fallback holds {len(raw)} bytes, the range {length}")
            buf = ctypes.create_string_buffer(raw, max(length, 1))
        what = f"register_mem_out(key {key}, bytes {start}+{length}, mode {mode}, timeout {timeout_ms} ms)"
        range_id = call("register_mem_out_id", key, start, length, mode, buf, init, timeout_ms, private_data,
                        what=what)
        self._buffers.setdefault(key, {})[range_id] = buf
        return int(range_id)

    def register_in(self, key: int, start: int, length: int) -> None:
        """Records an input range (``register_mem_in``)."""
        call("register_mem_in", key, start, length, what=f"register_mem_in(key {key}, {start}+{length})")

    def unregister_out(self, key: int) -> None:
        """Removes every output range registered with ``key``."""
        call("unregister_mem_out", key, failed=lambda r: False)
        self._buffers.pop(key, None)

    def register_done(self) -> None:
        """Announces that all ranges are registered (``register_mem_done``)."""
        call("register_mem_done", failed=lambda r: False)

    def ranges_ready(self, index: Optional[int] = None) -> bool:
        """Whether protocol ``index`` (default: this one) said register_done."""
        return bool(call("check_mem_range_ready", self.index if index is None else index, failed=lambda r: False))

    def user_buffer(self, range_id: int) -> Optional[bytes]:
        """The bytes of the buffer registered with own range ``range_id``
        (``protoGetRangeUserBuf``), or None when it has none."""
        addr = call("protoGetRangeUserBuf", range_id, failed=lambda r: False)
        if not addr:
            return None
        for ranges in self._buffers.values():
            buf = ranges.get(range_id)
            if buf is not None and ctypes.addressof(buf) == addr:
                return buf.raw[:len(buf)]
        raise fail(errno.EFAULT, f"protoGetRangeUserBuf({range_id}): a buffer this binding did not register")

    def range(self, range_id: int) -> Range:
        """Own range descriptor ``range_id`` (``protoGetMemRange``)."""
        return _range_of(call("protoGetMemRange", range_id, what=f"protoGetMemRange({range_id})",
                              failed=lambda r: not r))

    def private_data(self, range_id: int) -> int:
        """``private_data`` of own range ``range_id``."""
        return int(call("protoGetRangePrivateData", range_id, failed=lambda r: False))

    def output_ranges(self, index: Optional[int] = None) -> List[Range]:
        """The output ranges of protocol ``index`` (default: this one), by start."""
        return self._walk("get_output_range", self.index if index is None else index)

    def input_ranges(self, index: Optional[int] = None) -> List[Range]:
        """The input ranges of protocol ``index`` (default: this one), by start."""
        return self._walk("get_input_range", self.index if index is None else index)

    @staticmethod
    def _walk(first: str, index: int) -> List[Range]:
        p = call(first, index, what=f"{first}({index})", failed=lambda r: not r and ctypes.get_errno() != 0)
        found = []
        while p and len(found) <= _lib.MAX_RANGES:
            found.append(_range_of(p))
            p = _lib.library().busxchg.protoNextMemRange(p)
        return found

    # ---- status memory ----------------------------------------------------

    def write_status(self, offset: int, data: Bytes) -> None:
        """Copies bytes into the own status memory (``statusMemWrite``)."""
        raw = bytes(data)
        call("statusMemWrite", offset, len(raw), raw, what=f"statusMemWrite({offset}, {len(raw)} bytes)")

    def fill_status(self, offset: int, length: int, value: int) -> None:
        """Fills own status bytes with the low byte of ``value`` (``statusMemSet``)."""
        call("statusMemSet", offset, length, value, what=f"statusMemSet({offset}, {length}, {value})")

    def set_status_bit(self, bit: int, on: bool = True) -> None:
        """Sets or clears one own status bit, 0..4095 (``statusMemUpdateBit``)."""
        call("statusMemUpdateBit", bit, int(on), what=f"statusMemUpdateBit({bit}, {int(on)})")

    def read_status(self, offset: int, size: int, index: Optional[int] = None) -> bytes:
        """Status bytes of protocol ``index`` (default: this one)."""
        index = self.index if index is None else index
        _check_count("size", size)
        buf = ctypes.create_string_buffer(max(size, 1))
        call("statusMemRead", index, offset, size, buf, what=f"statusMemRead({index}, {offset}, {size})")
        return buf.raw[:size]

    # ---- events and timers --------------------------------------------------

    def serve(self) -> "Server":
        """Listens for range events (``intercom_svr_init``) and returns the
        server; one per process until it is closed."""
        if self._server is not None and not self._server.closed:
            raise fail(errno.EBUSY, f"busxchg: protocol {self.index} serves already")
        if _server_open:
            raise fail(errno.EBUSY, "busxchg: this process serves already; one server per process")
        self._server = Server(self.index)
        return self._server

    def create_timer(self, interval_ms: int, handler: Callable[[], None], type: int = TIMER_PERIODIC) -> "Timer":
        """A timer of this process (``proto_create_timer``); its handler runs
        inside :meth:`run_timers`."""
        timer = Timer(self, interval_ms, handler, type)
        self._timers[id(timer)] = timer
        return timer

    def run_timers(self) -> int:
        """Runs the timers that are due (``proto_do_timer``, at most once per
        timer slot) and returns the milliseconds until the next one, 0 when
        one is due again, -1 when none is queued.  An exception of a handler
        is raised here."""
        lib = _lib.library().busxchg
        self._finished.clear()  # timers whose callbacks have returned
        for _ in range(128):
            wait = int(lib.proto_do_timer())
            for timer in list(self._timers.values()) + self._finished:
                timer._raise_pending()
            if wait != 0:
                break
        return wait


class Timer:
    """A process-local timer; see :meth:`Protocol.create_timer`."""

    def __init__(self, owner: Protocol, interval_ms: int, handler: Callable[[], None], type: int) -> None:
        self._owner = owner
        self._repeats = type in (TIMER_PERIODIC, TIMER_PERIODIC_NOW)
        self._handler = handler
        self._pending: Optional[BaseException] = None
        self._fn = _lib.TIMER_FN(self._fire)   # kept: the library calls it
        self._slot = call("proto_create_timer", interval_ms, type, self._fn, 0,
                          what=f"proto_create_timer({interval_ms}, {type})", failed=lambda r: not r)

    def _fire(self, _arg: int) -> None:
        try:
            self._handler()
        except BaseException as e:  # raised from run_timers, never into C
            self._pending = e
        if not self._repeats:  # the library frees a one-shot slot after its handler
            self._forget()

    def _forget(self) -> None:
        # The callback may be running: it is kept until run_timers starts again.
        self._slot = None
        if self._owner._timers.pop(id(self), None) is not None:
            self._owner._finished.append(self)

    def _raise_pending(self) -> None:
        e, self._pending = self._pending, None
        if e is not None:
            raise e

    def delete(self) -> None:
        """Stops and frees the timer."""
        if self._slot:
            call("proto_delete_timer", self._slot, failed=lambda r: False)
            self._forget()


class Server:
    """The socket server of a protocol process, with one descriptor.

    The library's server has a listening socket and up to 8 connections;
    :meth:`fileno` is one epoll descriptor over them (and over a pipe that is
    readable while events wait in the queue), so it is readable for
    ``select`` whenever the server has work.  :meth:`wait` does the work and
    returns the next event; iterating yields events as they come.
    """

    def __init__(self, index: int) -> None:
        global _server_open
        _lib.check_may_attach()
        self.index = index
        self.closed = False
        self._events: Deque[Event] = collections.deque()
        self._error: Optional[BaseException] = None
        self._fn = _lib.READABLE_FN(self._on_readable)  # kept: the library calls it
        self._epoll = select.epoll()
        self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._epoll.register(self._wake_r, select.EPOLLIN)
        self._watched: set = set()
        try:
            call("intercom_svr_init", index, self._fn, what=f"intercom_svr_init({index})")
        except Error:
            self._release()
            raise
        _server_open = True
        self._sync()

    def fileno(self) -> int:
        return self._epoll.fileno()

    def _on_readable(self, slot: Any) -> None:
        try:
            event = _lib.IntercomRangeEvent()
            n = _lib.library().busxchg.intercom_recv_range_event(slot, ctypes.byref(event))
            if n > 0:
                if not self._events:
                    os.write(self._wake_w, b"e")
                self._events.append(Event(list(event.range_ids[:n]), event.bit_offset, event.bit_size))
        except BaseException as e:  # raised from wait, never into C
            self._error = e

    def _library_fds(self) -> List[int]:
        fds, top = _lib.FdSet(), ctypes.c_int(-1)
        _lib.library().busxchg.intercom_svr_setup_fd(ctypes.byref(fds), ctypes.byref(top))
        return fds.members()

    def _sync(self) -> None:
        # Watches exactly the descriptors the library would put into a set.
        # A descriptor the library closed has left the epoll set by itself,
        # and its number may be back as a new connection: modify, else add.
        wanted = set(self._library_fds())
        for fd in self._watched - wanted:
            try:
                self._epoll.unregister(fd)
            except OSError:
                pass
        for fd in wanted:
            try:
                self._epoll.modify(fd, select.EPOLLIN)
            except OSError:
                self._epoll.register(fd, select.EPOLLIN)
        self._watched = wanted

    def _work(self, timeout: Optional[float]) -> None:
        ready = self._epoll.poll(-1 if timeout is None else max(timeout, 0))
        fds = _lib.FdSet()
        any_library_fd = False
        for fd, _mask in ready:
            if fd in self._watched:
                fds.add(fd)
                any_library_fd = True
        if any_library_fd:
            _lib.library().busxchg.intercom_svr_chk_fd(ctypes.byref(fds))
            self._sync()
        e, self._error = self._error, None
        if e is not None:
            raise e

    def wait(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next range event, or None when none came within ``timeout``
        seconds (None: wait for ever)."""
        if self.closed:
            raise fail(errno.EBADF, "busxchg: the server is closed")
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._events:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                self._work(0)
                if not self._events:
                    return None
                break
            self._work(left)
        event = self._events.popleft()
        if not self._events:
            try:
                os.read(self._wake_r, 64)
            except BlockingIOError:
                pass
        return event

    def __iter__(self) -> Iterator[Event]:
        while True:
            event = self.wait()
            if event is not None:
                yield event

    def _release(self) -> None:
        self._epoll.close()
        os.close(self._wake_r)
        os.close(self._wake_w)

    def close(self) -> None:
        """Closes everything the server opened: the listening sockets (also
        the persistent channel's), every connection it holds, and withdraws
        the persistent channel's announcement, so that writers go back to a
        connection per message and find nobody listening."""
        global _server_open
        if self.closed:
            return
        self.closed = True
        _server_open = False
        pool = _lib.IntercomPool.in_dll(_lib.library().busxchg, "intercom_pool")
        in_pool = {fd for fd in [pool.listen_fd] + list(pool.client_fd) if fd > 0}
        others = [fd for fd in self._library_fds() if fd not in in_pool and _is_socket(fd)]
        for fd in in_pool:
            try:
                os.close(fd)
            except OSError:
                pass
        ctypes.memset(ctypes.addressof(pool), 0, ctypes.sizeof(pool))
        # The persistent channel's sockets: the library keeps their numbers
        # until the next intercom_svr_init closes them, so each is replaced
        # by /dev/null, which ends the socket and keeps the number from
        # being reused by something that library close would then end.
        if others:
            null = os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
            try:
                for fd in others:
                    os.dup2(null, fd)
            finally:
                os.close(null)
        _withdraw_announcement(self.index)
        self._release()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


_server_open = False

# The first word of a protocol memory's reserved area, where a server that
# offers the persistent channel announces it (the record layout of
# busxchg.h: the reserved area lies before the output memory).
_ANNOUNCEMENT_OFFSET = 0
_OUTPUT_MEM_OFFSET = 0x1000


def _is_socket(fd: int) -> bool:
    try:
        return stat.S_ISSOCK(os.fstat(fd).st_mode)
    except OSError:
        return False


def _withdraw_announcement(index: int) -> None:
    out = call("protoOutputMemGet", index, failed=lambda r: False)
    if out:
        word = ctypes.c_uint32.from_address(out - _OUTPUT_MEM_OFFSET + _ANNOUNCEMENT_OFFSET)
        if word.value == _PERSISTENT_ANNOUNCED:
            word.value = 0


_PERSISTENT_ANNOUNCED = 0x50455253


# ---- which entries a write reaches (the rule of inputMemWrite) --------------

def _applying(t: Any, src: int, offset: int, size: int) -> "list[tuple[int, Any, int]]":
    """(index, entry, bytes it takes) of every entry a request reaches."""
    limit = min(t.max_entry, _lib.MAX_ENTRIES)
    found = []
    for i in range(max(0, limit)):
        e = t.entries[i]
        if e.src_protocol != src or e.dst_protocol >= t.fieldbus_num:
            continue
        skip = offset - e.src_offset
        if skip < 0 or skip >= e.length:
            continue
        found.append((i, e, min(size, e.length - skip)))
    return found


def _span(first: int, count: int) -> str:
    return f"{first}..{first + count - 1}"


def _refusal(t: Any, src: int, offset: int, size: int) -> str:
    """Why a request reaches nobody with some of its bytes, or ""."""
    applied = _applying(t, src, offset, size)
    if not applied:
        return f"no entry of the exchange table maps input byte {offset} of protocol {src}"
    mapped = max(a[2] for a in applied)
    if mapped < size:
        return (f"input bytes {_span(offset + mapped, size - mapped)} of protocol {src} lie beyond every entry "
                f"that the write at {offset} reaches (they map {_span(offset, mapped)})")
    return ""


# ---- functions of no protocol ---------------------------------------------

def table() -> List[TableEntry]:
    """The exchange table's entries in force (0..max_entry-1)."""
    t = _table()
    count = max(0, min(t.max_entry, _lib.MAX_ENTRIES))
    return [TableEntry(e.tag, e.src_protocol, e.src_offset, e.dst_protocol, e.dst_offset, e.length)
            for e in t.entries[:count]]


def protocol_count() -> int:
    """``fieldbus_num`` of the exchange table: the number of protocols."""
    return int(_table().fieldbus_num)


def _table() -> Any:
    """A copy of the table: through the library's attachment when there is
    one, else from a read-only attachment of its own."""
    _lib.check_may_attach()
    lib = _lib.library().busxchg
    ptr = ctypes.POINTER(_lib.ProtoExchgTable).in_dll(lib, "gProtoExchgTablePtr")
    if ptr:
        return _lib.ProtoExchgTable.from_buffer_copy(ptr.contents)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.shmget.restype, libc.shmget.argtypes = ctypes.c_int, [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
    libc.shmat.restype, libc.shmat.argtypes = ctypes.c_void_p, [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    libc.shmdt.restype, libc.shmdt.argtypes = ctypes.c_int, [ctypes.c_void_p]
    shmid = libc.shmget(_lib.TABLE_KEY, _lib.TABLE_SIZE, 0)
    if shmid < 0:
        raise fail(ctypes.get_errno(), f"busxchg: the exchange table (key {_lib.TABLE_KEY:#x}); run the loader first")
    SHM_RDONLY = 0o10000
    addr = libc.shmat(shmid, None, SHM_RDONLY)
    if addr is None or addr == ctypes.c_void_p(-1).value:
        raise fail(ctypes.get_errno(), f"busxchg: attaching the exchange table (key {_lib.TABLE_KEY:#x})")
    try:
        return _lib.ProtoExchgTable.from_buffer_copy(ctypes.string_at(addr, ctypes.sizeof(_lib.ProtoExchgTable)))
    finally:
        libc.shmdt(addr)


def swap(type: int, data: Bytes) -> bytes:
    """``data`` with its groups reordered by ``_do_swap`` (SWAP_16: AB -> BA,
    SWAP_HALVES_32: ABCD -> CDAB, SWAP_32: ABCD -> DCBA); a tail shorter
    than a group, and any other type, leave bytes as they are."""
    buf = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
    call("_do_swap", type, buf, len(data), failed=lambda r: False)
    return buf.raw[:len(data)]


def set_clock_mode(mode: int) -> None:
    """How often this process's data operations read the clock
    (``busxchg_set_clock_mode``): CLOCK_PER_BYTE or CLOCK_PER_CALL."""
    call("busxchg_set_clock_mode", mode, what=f"busxchg_set_clock_mode({mode})")


def clock_ms() -> int:
    """``sys_clock_ms()`` of the system services."""
    return _lib.clock_ms()


def set_connect_budget_ms(ms: int) -> None:
    """How long a range event (and a connection) tries to reach a
    destination (``busxchg_set_connect_budget_ms``): ms > 0 on the
    monotonic clock, 0 the default (200 attempts 50 ms apart, 10 s)."""
    call("busxchg_set_connect_budget_ms", ms, what=f"busxchg_set_connect_budget_ms({ms})")


def set_channel(channel: int) -> None:
    """The channel this process's next server offers (``busxchg_set_channel``):
    CHANNEL_PER_MESSAGE, CHANNEL_PERSISTENT or CHANNEL_SHARED_MEMORY;
    BUSXCHG_CHANNEL wins."""
    call("busxchg_set_channel", channel, what=f"busxchg_set_channel({channel})")


_message_handler: Any = None   # kept: the library calls it


def set_message_handler(handler: Optional[Callable[[str], None]]) -> None:
    """Routes the library's messages to ``handler(line)`` instead of
    standard output and error (``busxchg_set_message_handler``); None prints
    them again.  ``set_message_handler(logging.getLogger("busxchg").warning)``
    logs them.  An exception of the handler is dropped (it cannot go through
    the library) and printed as unraisable."""
    global _message_handler
    lib = _lib.library().busxchg
    if handler is None:
        lib.busxchg_set_message_handler(ctypes.cast(None, _lib.MESSAGE_FN), None)
        _message_handler = None
        return

    def deliver(line: bytes, _arg: Any) -> None:
        handler(line.decode(errors="replace"))

    fn = _lib.MESSAGE_FN(deliver)
    lib.busxchg_set_message_handler(fn, None)
    _message_handler = fn


class Delivery(NamedTuple):
    """What this process delivered to one destination (``busxchg_get_delivery``)."""

    events_sent: int
    ids_sent: int
    connect_failures: int
    ids_dropped: int
    last_errno: int
    unreachable: bool


def get_delivery(dst_protocol: int) -> Delivery:
    """This process's delivery counters for destination ``dst_protocol``."""
    d = _lib.BusxchgDelivery()
    call("busxchg_get_delivery", dst_protocol, ctypes.byref(d), what=f"busxchg_get_delivery({dst_protocol})")
    return Delivery(d.events_sent, d.ids_sent, d.connect_failures, d.ids_dropped, d.last_errno, bool(d.unreachable))
