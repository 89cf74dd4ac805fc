"""pytest plugin: the fixture ``busxchg_system``, an isolated system per test.

Registered through the entry point ``pytest11`` as ``busxchg``.  Each test
that asks for the fixture gets a fresh :class:`busxchg.System` (private IPC
and mount namespaces, its own ``/var/tmp``), so tests never touch the
machine's live keys or socket files and may run in parallel (``pytest -n``,
or several runs at once).  When the test ends, every program it started is
stopped with everything it started (also what left its process group
or session), and the system goes away; a SIGTERM or SIGHUP of pytest does
the same before pytest ends.

The test process itself stays outside every system: attaching a protocol,
reading the table or serving there raises :class:`busxchg.Error`; work inside the system with
``busxchg_system.run(fn)`` and ``busxchg_system.start(argv)``.
"""
from __future__ import annotations

import os
import signal
from typing import Any, Iterator, List

import pytest

from . import _lib, system as _system
from .system import System


def pytest_addoption(parser: "pytest.Parser") -> None:
    group = parser.getgroup("busxchg")
    group.addoption("--busxchg-user-namespace", action="store_true", default=False,
                    help="make every busxchg_system in a user namespace, also as root")


_installed_in = -1


def _end_systems_and_die(signum: int, _frame: Any) -> None:
    # A pytest ended by a signal (a CI time-out) ends every program its
    # systems still run, and their descendants, before it goes.  A process
    # forked from it only dies, as without the handler.
    if os.getpid() == _installed_in:
        _system.close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def pytest_configure(config: "pytest.Config") -> None:
    global _installed_in
    _lib.refuse_in_this_process()
    _installed_in = os.getpid()
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, _end_systems_and_die)


def pytest_report_header(config: "pytest.Config") -> List[str]:
    try:
        lib = _lib.library()
        found = f"libbusxchg {lib.busxchg_path}, system services {lib.syssvc_path}"
    except _lib.Error as e:
        found = str(e)
    try:
        loader = _lib.xchgload()
    except _lib.Error as e:
        loader = str(e)
    return [f"busxchg: {found}; loader {loader}"]


@pytest.fixture
def busxchg_system(request: "pytest.FixtureRequest") -> Iterator[System]:
    """An isolated system for this test; see :class:`busxchg.System`."""
    user_ns = True if request.config.getoption("busxchg_user_namespace") else None
    system = System(user_namespace=user_ns)
    try:
        yield system
    finally:
        system.close()
