"""Test benches for libbusxchg: the library from Python, and isolated systems.

``busxchg.Protocol(index)`` makes this process a protocol process (its
input writes, its supervised reads, its ranges and range events);
``busxchg.System`` is an isolated system in private namespaces, which the
pytest plugin hands each test as the fixture ``busxchg_system``.  The
library is loaded on first use (see :func:`library`); every failure raises
:class:`Error`, an ``OSError`` with the errno of the failed call.
"""
from ._lib import (EVENT_MAX_IDS, INTERCOM_SLOTS, MAX_ENTRIES, MAX_PROTOCOLS, MAX_RANGES, OUT_MEM_SIZE,
                   STATUS_MEM_SIZE, Error, Library, library, xchgload)
from .protocol import (CLOCK_PER_BYTE, CLOCK_PER_CALL, INIT_FROM_BUF, INIT_NONE, INIT_TO_BUF, NOTIFY_ALWAYS,
                       NOTIFY_CHANGED, NOTIFY_PERIODIC, STATE_CHANGED, STATE_HIT, STATE_QUEUED, STATE_WRITTEN,
                       SWAP_16, SWAP_32, SWAP_HALVES_32, TIMER_ONCE, TIMER_PERIODIC, TIMER_PERIODIC_NOW, Event,
                       Protocol, Range, Reading, Server, TableEntry, Timer, clock_ms, protocol_count,
                       set_clock_mode, swap, table)
from .system import LoadResult, Process, System

__version__ = "1.0.0"

__all__ = [
    "Error", "Library", "library", "xchgload",
    "Protocol", "Server", "Event", "Reading", "Range", "Timer", "TableEntry",
    "table", "protocol_count", "swap", "set_clock_mode", "clock_ms",
    "System", "Process", "LoadResult",
    "MAX_PROTOCOLS", "MAX_ENTRIES", "MAX_RANGES", "OUT_MEM_SIZE", "STATUS_MEM_SIZE", "INTERCOM_SLOTS",
    "EVENT_MAX_IDS",
    "NOTIFY_CHANGED", "NOTIFY_ALWAYS", "NOTIFY_PERIODIC", "INIT_NONE", "INIT_FROM_BUF", "INIT_TO_BUF",
    "STATE_WRITTEN", "STATE_CHANGED", "STATE_QUEUED", "STATE_HIT", "SWAP_16", "SWAP_HALVES_32", "SWAP_32",
    "TIMER_ONCE", "TIMER_PERIODIC", "TIMER_PERIODIC_NOW", "CLOCK_PER_BYTE", "CLOCK_PER_CALL",
]
