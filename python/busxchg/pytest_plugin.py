"""pytest plugin: the fixture ``busxchg_system``, an isolated system per test.

Registered through the entry point ``pytest11`` as ``busxchg``.  Each test
that asks for the fixture gets a fresh :class:`busxchg.System` (private IPC
and mount namespaces, its own ``/var/tmp``), so tests never touch the
machine's live keys or socket files and may run in parallel (``pytest -n``,
or several runs at once).  When the test ends, every program it started is
stopped and the system goes away.

The test process itself stays outside every system: attaching a protocol
there raises :class:`busxchg.Error`; work inside the system with
``busxchg_system.run(fn)`` and ``busxchg_system.start(argv)``.
"""
from __future__ import annotations

from typing import Iterator, List

import pytest

from . import _lib
from .system import System


def pytest_addoption(parser: "pytest.Parser") -> None:
    group = parser.getgroup("busxchg")
    group.addoption("--busxchg-user-namespace", action="store_true", default=False,
                    help="make every busxchg_system in a user namespace, also as root")


def pytest_configure(config: "pytest.Config") -> None:
    _lib.refuse_in_this_process()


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
