"""Finding and loading libbusxchg and the system services, and the C records.

libbusxchg leaves ``Scf_getSupportedFieldbusNum`` and ``sys_clock_ms`` to
the host program.  A Python host has neither, so the system-services
library (the device's ``libsyssvc.so.1``, or the project's stand-in) is
loaded first with ``RTLD_GLOBAL``, which makes its two functions visible to
the library loaded after it.
"""
from __future__ import annotations

import ctypes
import errno
import os
import shutil
from pathlib import Path
from typing import Any, Callable, List, NamedTuple, Optional, Tuple

from . import _location


class Error(OSError):
    """A failure of the library or of the binding.

    ``errno`` holds the reason (as the C call set it, or the binding's own
    check), ``strerror`` the message, which names the call and its arguments.
    """


class Expired(Error):
    """A point whose supervised bytes have expired: ``fallback`` is the
    value they read as (the range's fallback), ``age_ms`` the milliseconds
    since the oldest of them was written or touched."""

    def __init__(self, what: str, fallback: Any, age_ms: int) -> None:
        super().__init__(errno.ETIMEDOUT, what)
        self.fallback = fallback
        self.age_ms = age_ms


def fail(err: int, what: str) -> Error:
    """An :class:`Error` for errno ``err``: ``what`` and the system's text."""
    return Error(err, f"{what}: {os.strerror(err)}" if err else what)


# ---- shared records (the layouts of busxchg.h) -----------------------------

MAX_PROTOCOLS = 6
MAX_ENTRIES = 1024
OUT_MEM_SIZE = 4096
STATUS_MEM_SIZE = 512
MAX_RANGES = 4096
INTERCOM_SLOTS = 8
EVENT_MAX_IDS = 256
TABLE_KEY = 0x999
TABLE_SIZE = 24584


class ProtoExchgEntry(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in
                ("tag", "src_protocol", "src_offset", "dst_protocol", "dst_offset", "length")]


class ProtoExchgTable(ctypes.Structure):
    _fields_ = [("fieldbus_num", ctypes.c_int32), ("max_entry", ctypes.c_int32),
                ("entries", ProtoExchgEntry * MAX_ENTRIES)]


class MemRange(ctypes.Structure):
    _fields_ = [("range_id", ctypes.c_int32), ("start", ctypes.c_int32), ("end", ctypes.c_int32),
                ("owner_key", ctypes.c_int32), ("notify_mode", ctypes.c_int32),
                ("user_buf", ctypes.c_uint32), ("private_data", ctypes.c_int32),
                ("state", ctypes.c_uint32), ("last_notify_ms", ctypes.c_int32),
                ("link", ctypes.c_uint32)]


class IntercomRangeEvent(ctypes.Structure):
    _fields_ = [("command", ctypes.c_uint16), ("body_len", ctypes.c_uint16),
                ("bit_offset", ctypes.c_int32), ("bit_size", ctypes.c_int32),
                ("range_count", ctypes.c_int32), ("range_ids", ctypes.c_int32 * EVENT_MAX_IDS)]


class BusxchgDelivery(ctypes.Structure):
    _fields_ = [("events_sent", ctypes.c_uint64), ("ids_sent", ctypes.c_uint64),
                ("connect_failures", ctypes.c_uint64), ("ids_dropped", ctypes.c_uint64),
                ("last_errno", ctypes.c_int32), ("unreachable", ctypes.c_int32)]


CONNECT_BUDGET_MAX_MS = 3600000
#: the connection budget a range event has by default: 200 attempts 50 ms apart
DEFAULT_CONNECT_BUDGET_MS = 10000
CHANNEL_PER_MESSAGE = 0
CHANNEL_PERSISTENT = 1
CHANNEL_SHARED_MEMORY = 2

READABLE_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_int))
MESSAGE_FN = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
TIMER_FN = ctypes.CFUNCTYPE(None, ctypes.c_size_t)


class IntercomPool(ctypes.Structure):
    _fields_ = [("listen_fd", ctypes.c_int), ("client_fd", ctypes.c_int * INTERCOM_SLOTS),
                ("on_readable", ctypes.c_void_p)]


FD_SETSIZE = 1024
_LONG_BITS = 8 * ctypes.sizeof(ctypes.c_ulong)


class FdSet(ctypes.Structure):
    """The C library's ``fd_set``: FD_SETSIZE bits in longs."""

    _fields_ = [("bits", ctypes.c_ulong * (FD_SETSIZE // _LONG_BITS))]

    def add(self, fd: int) -> None:
        self.bits[fd // _LONG_BITS] |= 1 << (fd % _LONG_BITS)

    def members(self) -> List[int]:
        return [fd for fd in range(FD_SETSIZE) if self.bits[fd // _LONG_BITS] >> (fd % _LONG_BITS) & 1]


# ---- finding the files -----------------------------------------------------

_PACKAGE_DIR = Path(__file__).resolve().parent


def _from_location(value: Optional[str]) -> Optional[str]:
    if value is None:
        return None
    return str(_PACKAGE_DIR / value) if not os.path.isabs(value) else value


class _Candidate(NamedTuple):
    how: str              # where it comes from, for the message
    path: str             # a path, or a bare name for the system's library path


def _candidates(env: str, name: str, location: Optional[str], beside: Optional[str]) -> List[_Candidate]:
    given = os.environ.get(env)
    if given:  # an explicit choice is never replaced by another file
        return [_Candidate(env, given)]
    found = []
    if beside:
        found.append(_Candidate("beside BUSXCHG_LIBRARY", str(Path(beside).parent / name)))
    path = _from_location(location)
    if path is not None:
        found.append(_Candidate(f"the {_location.KIND}", path))
    found.append(_Candidate("the system's library path", name))
    return found


def _open(candidates: List[_Candidate], what: str, mode: int) -> Tuple[ctypes.CDLL, str]:
    tried = []
    for c in candidates:
        if os.sep in c.path and not os.path.exists(c.path):
            tried.append(f"{c.path} ({c.how}): no such file")
            continue
        try:
            return ctypes.CDLL(c.path, mode=mode, use_errno=True), c.path
        except OSError as e:
            tried.append(f"{c.path} ({c.how}): {e}")
    raise Error(errno.ENOENT, f"busxchg: cannot find {what}; tried " + "; ".join(tried))


class Library(NamedTuple):
    """The loaded libraries: ``busxchg`` and ``syssvc`` are ctypes handles."""

    busxchg: Any
    syssvc: Any
    busxchg_path: str
    syssvc_path: str


_loaded: Optional[Library] = None


def library() -> Library:
    """Loads (once) and returns the system services and libbusxchg.

    libbusxchg.so.1: ``BUSXCHG_LIBRARY`` when set, else the build tree or
    installed copy this package belongs to, else the system's library path.
    The system services (libsyssvc.so.1, the device's or the stand-in):
    ``BUSXCHG_SYSSVC_LIBRARY`` when set, else the one beside
    ``BUSXCHG_LIBRARY``, the build's, or the system's library path.
    Raises :class:`Error` (ENOENT) naming the one that could not be found
    and every place tried.
    """
    global _loaded
    if _loaded is None:
        main = os.environ.get("BUSXCHG_LIBRARY") or None
        syssvc, syssvc_path = _open(
            _candidates("BUSXCHG_SYSSVC_LIBRARY", "libsyssvc.so.1", _location.SYSSVC_LIBRARY, main),
            "the system-services library libsyssvc.so.1 (the device's, or the stand-in)",
            ctypes.RTLD_GLOBAL)
        lib, path = _open(_candidates("BUSXCHG_LIBRARY", "libbusxchg.so.1", _location.LIBRARY, None),
                          "the library libbusxchg.so.1", ctypes.RTLD_GLOBAL)
        try:
            _declare(lib, syssvc)
        except AttributeError as e:
            raise Error(errno.ENOSYS, f"busxchg: {path} lacks a function this binding needs ({e})") from None
        _loaded = Library(lib, syssvc, path, syssvc_path)
    return _loaded


def _program(name: str, env: str, location: Optional[str]) -> str:
    given = os.environ.get(env)
    tried = []
    if given:
        if os.access(given, os.X_OK):
            return given
        tried.append(f"{given} ({env})")
    else:
        path = _from_location(location)
        if path is not None:
            if os.access(path, os.X_OK):
                return path
            tried.append(f"{path} (the {_location.KIND})")
        found = shutil.which(name)
        if found:
            return found
        tried.append(f"{name} on PATH")
    raise Error(errno.ENOENT, f"busxchg: cannot find the program {name}; tried " + ", ".join(tried))


def xchgload() -> str:
    """Path of the loader: ``BUSXCHG_XCHGLOAD``, the build's, or ``PATH``."""
    return _program("xchgload", "BUSXCHG_XCHGLOAD", _location.XCHGLOAD)


def xchgdump() -> str:
    """Path of xchgdump (the checker of ``System.load``): ``BUSXCHG_XCHGDUMP``,
    the build's, or ``PATH``."""
    return _program("xchgdump", "BUSXCHG_XCHGDUMP", getattr(_location, "XCHGDUMP", None))


# ---- prototypes ------------------------------------------------------------

_c_int, _c_void_p = ctypes.c_int, ctypes.c_void_p
_PROTOTYPES: List[Tuple[str, Any, List[Any]]] = [
    ("protoMemInit", _c_int, [_c_int]),
    ("protoMemAttach", _c_int, [_c_int]),
    ("protoOutputMemGet", _c_void_p, [ctypes.c_uint]),
    ("register_mem_in", _c_int, [_c_int, _c_int, _c_int]),
    ("register_mem_out_id", _c_int, [_c_int, _c_int, _c_int, _c_int, _c_void_p, ctypes.c_uint16, _c_int, _c_int]),
    ("unregister_mem_out", None, [_c_int]),
    ("register_mem_done", None, []),
    ("check_mem_range_ready", _c_int, [_c_int]),
    ("get_input_range", ctypes.POINTER(MemRange), [_c_int]),
    ("get_output_range", ctypes.POINTER(MemRange), [_c_int]),
    ("protoNextMemRange", ctypes.POINTER(MemRange), [ctypes.POINTER(MemRange)]),
    ("protoGetMemRange", ctypes.POINTER(MemRange), [_c_int]),
    ("protoGetRangePrivateData", _c_int, [_c_int]),
    ("protoGetRangeUserBuf", _c_void_p, [_c_int]),
    ("inputMemWrite", _c_int, [_c_int, _c_int, _c_void_p]),
    ("inputMemWriteBit", _c_int, [_c_int, _c_int, _c_void_p]),
    ("inputMemTouch", _c_int, [_c_int, _c_int, _c_int]),
    ("outputMemRead", _c_int, [_c_int, _c_int, _c_void_p, ctypes.POINTER(ctypes.c_int32)]),
    ("outputMemReadBit", _c_int, [_c_int, _c_int, _c_void_p, ctypes.POINTER(ctypes.c_int32)]),
    ("busxchg_set_clock_mode", _c_int, [_c_int]),
    ("statusMemWrite", _c_int, [_c_int, _c_int, _c_void_p]),
    ("statusMemSet", _c_int, [_c_int, _c_int, _c_int]),
    ("statusMemUpdateBit", _c_int, [_c_int, _c_int]),
    ("statusMemRead", _c_int, [_c_int, _c_int, _c_int, _c_void_p]),
    ("_do_swap", _c_int, [_c_int, _c_void_p, _c_int]),
    ("intercom_svr_init", _c_int, [_c_int, READABLE_FN]),
    ("intercom_svr_setup_fd", None, [ctypes.POINTER(FdSet), ctypes.POINTER(_c_int)]),
    ("intercom_svr_chk_fd", None, [ctypes.POINTER(FdSet)]),
    ("intercom_cli_init", _c_int, [_c_int]),
    ("intercom_recv_range_event", _c_int, [ctypes.POINTER(_c_int), ctypes.POINTER(IntercomRangeEvent)]),
    ("proto_create_timer", _c_void_p, [_c_int, _c_int, TIMER_FN, ctypes.c_size_t]),
    ("proto_delete_timer", None, [_c_void_p]),
    ("proto_do_timer", _c_int, []),
    ("busxchg_set_connect_budget_ms", _c_int, [_c_int]),
    ("busxchg_set_channel", _c_int, [_c_int]),
    ("busxchg_set_message_handler", None, [MESSAGE_FN, _c_void_p]),
    ("busxchg_get_delivery", _c_int, [_c_int, ctypes.POINTER(BusxchgDelivery)]),
]


def _declare(lib: ctypes.CDLL, syssvc: ctypes.CDLL) -> None:
    for name, restype, argtypes in _PROTOTYPES:
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    clock = syssvc.sys_clock_ms
    clock.restype, clock.argtypes = ctypes.c_int32, []


def _int_range(ctype: Any) -> Optional[Tuple[int, int]]:
    """The values a C integer type holds, or None for other types."""
    if not isinstance(ctype, type) or not issubclass(ctype, ctypes._SimpleCData) or ctype._type_ not in "bBhHiIlLqQ":
        return None
    bits = 8 * ctypes.sizeof(ctype)
    if ctype._type_.isupper():  # the unsigned ones
        return 0, (1 << bits) - 1
    return -(1 << (bits - 1)), (1 << (bits - 1)) - 1


def check_int_args(name: str, argtypes: Any, args: Tuple[Any, ...]) -> None:
    """Raises :class:`Error` (EINVAL) for an integer argument outside its C
    type, which ctypes would cut to its low bits without a word."""
    for i, (ctype, value) in enumerate(zip(argtypes or (), args)):
        bounds = _int_range(ctype)
        if bounds is not None and isinstance(value, int) and not bounds[0] <= value <= bounds[1]:
            raise fail(errno.EINVAL, f"{name}: argument {i + 1} ({value}) outside {bounds[0]}..{bounds[1]}, "
                                     f"its C type's range")


def call(name: str, *args: Any, what: Optional[str] = None, failed: Callable[[Any], bool] = lambda r: r == -1) -> Any:
    """Calls the C function ``name``; raises :class:`Error` with its errno
    when ``failed(result)`` (by default: the result is -1), and EINVAL,
    without calling, for an integer argument its C type cannot hold."""
    fn = getattr(library().busxchg, name)
    check_int_args(name, fn.argtypes, args)
    ctypes.set_errno(0)
    result = fn(*args)
    if failed(result):
        err = ctypes.get_errno()
        raise fail(err or errno.EIO, what or f"{name}{args!r}")
    return result


def clock_ms() -> int:
    """The system services' ``sys_clock_ms()``: monotonic milliseconds, 32 bits."""
    return int(library().syssvc.sys_clock_ms())


def ms_since(stamp: int) -> int:
    """Milliseconds from the clock reading ``stamp`` to now, as a signed 32-bit difference."""
    d = (clock_ms() - stamp) & 0xFFFFFFFF
    return d - (1 << 32) if d >= 1 << 31 else d


# ---- the one process that must not attach ----------------------------------

_refused_pid: Optional[int] = None


def refuse_in_this_process() -> None:
    """Makes this process (not the ones it forks) refuse to attach segments:
    the test process of the pytest plugin, which lives outside every
    isolated system and must never reach the machine's live keys."""
    global _refused_pid
    _refused_pid = os.getpid()


def check_may_attach() -> None:
    if _refused_pid is not None and _refused_pid == os.getpid():
        raise Error(errno.EPERM, "busxchg: this is the test process, outside every isolated system: "
                                 "use busxchg_system.run(fn) or busxchg_system.start(argv)")
