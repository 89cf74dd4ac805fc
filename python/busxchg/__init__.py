"""Test benches for libbusxchg: the library from Python, and isolated systems.

``busxchg.Protocol(index)`` makes this process a protocol process (its
input writes, its supervised reads, its ranges and range events);
``busxchg.Points`` names typed values (a points file, busxchg-points(5)),
which ``Protocol.read_point`` and ``write_point`` read and write;
``busxchg.System`` is an isolated system in private namespaces, which the
pytest plugin hands each test as the fixture ``busxchg_system``.  The
library is loaded on first use (see :func:`library`); every failure raises
:class:`Error`, an ``OSError`` with the errno of the failed call.
"""
from ._lib import (CHANNEL_PER_MESSAGE, CHANNEL_PERSISTENT, CHANNEL_SHARED_MEMORY, CONNECT_BUDGET_MAX_MS,
                   EVENT_MAX_IDS, Expired, INTERCOM_SLOTS, MAX_ENTRIES, MAX_PROTOCOLS, MAX_RANGES, OUT_MEM_SIZE,
                   STATUS_MEM_SIZE, Error, Library, library, xchgdump, xchgload)
from .protocol import (CLOCK_PER_BYTE, CLOCK_PER_CALL, INIT_FROM_BUF, INIT_NONE, INIT_TO_BUF, NOTIFY_ALWAYS,
                       NOTIFY_CHANGED, NOTIFY_PERIODIC, STATE_CHANGED, STATE_HIT, STATE_QUEUED, STATE_WRITTEN,
                       SWAP_16, SWAP_32, SWAP_HALVES_32, TIMER_ONCE, TIMER_PERIODIC, TIMER_PERIODIC_NOW, Event,
                       Delivery, Protocol, Range, Reading, Server, TableEntry, Timer, clock_ms, get_delivery,
                       protocol_count, set_channel, set_clock_mode, set_connect_budget_ms, set_message_handler,
                       swap, table)
from .points import LineError, Point, Points, PointsError
from .system import LoadResult, Process, System

__version__ = "1.1.0"

__all__ = [
    "Error", "Expired", "Library", "library", "xchgload", "xchgdump",
    "Points", "Point", "PointsError", "LineError",
    "Delivery", "get_delivery", "set_connect_budget_ms", "set_channel", "set_message_handler",
    "CHANNEL_PER_MESSAGE", "CHANNEL_PERSISTENT", "CHANNEL_SHARED_MEMORY", "CONNECT_BUDGET_MAX_MS",
    "Protocol", "Server", "Event", "Reading", "Range", "Timer", "TableEntry",
    "table", "protocol_count", "swap", "set_clock_mode", "clock_ms",
    "System", "Process", "LoadResult",
    "MAX_PROTOCOLS", "MAX_ENTRIES", "MAX_RANGES", "OUT_MEM_SIZE", "STATUS_MEM_SIZE", "INTERCOM_SLOTS",
    "EVENT_MAX_IDS",
    "NOTIFY_CHANGED", "NOTIFY_ALWAYS", "NOTIFY_PERIODIC", "INIT_NONE", "INIT_FROM_BUF", "INIT_TO_BUF",
    "STATE_WRITTEN", "STATE_CHANGED", "STATE_QUEUED", "STATE_HIT", "SWAP_16", "SWAP_HALVES_32", "SWAP_32",
    "TIMER_ONCE", "TIMER_PERIODIC", "TIMER_PERIODIC_NOW", "CLOCK_PER_BYTE", "CLOCK_PER_CALL",
]
