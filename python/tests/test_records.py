"""The package's ctypes copies of the C records and constants against the
sizes, offsets and values of the header they were built with."""
import ctypes
import os
import subprocess

import pytest

from busxchg import _lib

RECORDS = ["ProtoExchgEntry", "ProtoExchgTable", "MemRange", "IntercomRangeEvent", "BusxchgDelivery",
           "IntercomPool"]
CONSTANTS = {
    "BUSXCHG_MAX_PROTOCOLS": "MAX_PROTOCOLS", "BUSXCHG_MAX_ENTRIES": "MAX_ENTRIES",
    "BUSXCHG_OUT_MEM_SIZE": "OUT_MEM_SIZE", "BUSXCHG_STATUS_MEM_SIZE": "STATUS_MEM_SIZE",
    "BUSXCHG_MAX_RANGES": "MAX_RANGES", "BUSXCHG_INTERCOM_SLOTS": "INTERCOM_SLOTS",
    "BUSXCHG_EVENT_MAX_IDS": "EVENT_MAX_IDS", "BUSXCHG_TABLE_KEY": "TABLE_KEY",
    "BUSXCHG_TABLE_SIZE": "TABLE_SIZE", "BUSXCHG_CHANNEL_PER_MESSAGE": "CHANNEL_PER_MESSAGE",
    "BUSXCHG_CHANNEL_PERSISTENT": "CHANNEL_PERSISTENT", "BUSXCHG_CHANNEL_SHARED_MEMORY": "CHANNEL_SHARED_MEMORY",
}


@pytest.fixture(scope="module")
def layout():
    program = os.environ.get("BUSXCHG_RECORD_LAYOUT")
    if not program:
        pytest.skip("BUSXCHG_RECORD_LAYOUT names no layout program (ctest sets it)")
    out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    return dict(line.rsplit(" ", 1) for line in out.splitlines())


@pytest.mark.parametrize("record", RECORDS)
def test_a_record_has_the_c_size_and_offsets(layout, record):
    cls = getattr(_lib, record)
    assert int(layout[record]) == ctypes.sizeof(cls), record
    names = [name for name, *_ in cls._fields_]
    c_fields = sorted(key.split(".", 1)[1] for key in layout if key.startswith(record + "."))
    assert sorted(names) == c_fields
    for name in names:
        assert getattr(cls, name).offset == int(layout[f"{record}.{name}"]), f"{record}.{name}"


def test_the_constants_have_the_c_values(layout):
    for c_name, py_name in CONSTANTS.items():
        assert getattr(_lib, py_name) == int(layout[c_name]), c_name

