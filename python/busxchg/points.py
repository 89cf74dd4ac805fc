"""Typed points: the points file format (busxchg-points(5)) in Python.

The same format and the same rules as the tools' parser: every bad line is
reported with its number and the same reason, a file with any bad line
gives no point at all, and a value encodes to the same raw bytes and
decodes to the same value.  Nothing here touches the library.
"""
from __future__ import annotations

import errno
import math
import os
import re
import struct
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from ._lib import Error

Value = Union[bool, int, float, bytes, str]

MAX_PROTOCOLS = 6
OUT_MEM_SIZE = 4096
MAX_INPUT_OFFSET = 0x7FFFFFFF
MAX_BLOB = 256
MAX_NAME = 128
MAX_LINE = 4096
MAX_FILE_BYTES = 1 << 20
MAX_MILLISECONDS = 86400000

_TYPES = {"bool": 1, "u8": 1, "i8": 1, "u16": 2, "i16": 2, "u32": 4, "i32": 4, "u64": 8, "i64": 8,
          "f32": 4, "f64": 8}
_INTEGERS = ("u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64")
_FLOATS = ("f32", "f64")
_TYPE_LIST = "bool u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 bytes:N string:N"


class LineError(NamedTuple):
    """One bad line: its number (0: the file as a whole) and why."""

    line: int
    reason: str


class PointsError(Error):
    """A points file with bad lines: ``errors`` lists each (line, reason),
    the message one "SOURCE:LINE: reason" a line."""

    def __init__(self, source: str, errors: List[LineError]) -> None:
        self.source = source
        self.errors = errors
        text = "\n".join(f"{source}:{e.line}: {e.reason}" for e in errors)
        super().__init__(errno.EINVAL, text)

    def __str__(self) -> str:
        return self.strerror


@dataclass
class Point:
    """One point of a points file."""

    line: int
    name: str
    protocol: int
    direction: str          # "in" or "out"
    offset: int
    type: str               # "f32", "bool", "bytes", "string"
    size: int
    bit: int = -1
    #: order[i]: the place, in the most-significant-first value, of the byte at offset + i
    order: Tuple[int, ...] = ()
    order_name: str = ""
    scale: float = 1.0
    add: float = 0.0        # the key offset=: value = raw * scale + add
    scaled: bool = False
    unit: str = ""
    desc: str = ""
    min: Optional[float] = None
    max: Optional[float] = None
    deadband: Optional[float] = None
    deadband_percent: bool = False  # deadband=N%: N % of the value last published
    period_ms: Optional[int] = None
    timeout_ms: Optional[int] = None
    fallback: Optional[Value] = None
    fallback_text: str = field(default="", repr=False)

    @property
    def last(self) -> int:
        return self.offset + self.size - 1

    @property
    def type_name(self) -> str:
        return f"{self.type}:{self.size}" if self.type in ("bytes", "string") else self.type


# ---- numbers ------------------------------------------------------------------

_HEX = re.compile(r"[0-9a-fA-F]+")
_DEC = re.compile(r"[0-9]+")


def _parse_digits(digits: str) -> Optional[int]:
    base = 10
    if len(digits) > 2 and digits[0] == "0" and digits[1] in "xX":
        base, digits = 16, digits[2:]
    if not (_HEX if base == 16 else _DEC).fullmatch(digits):
        return None
    return int(digits, base)


def _parse_int64(text: str) -> Optional[int]:
    negative = text[:1] == "-"
    digits = text[1:] if text[:1] in ("-", "+") else text
    m = _parse_digits(digits)
    if m is None or m >= 1 << 64:
        return None
    v = -m if negative else m
    return v if -(1 << 63) <= v < 1 << 63 else None


def _parse_uint64(text: str) -> Optional[int]:
    m = _parse_digits(text[1:] if text[:1] == "+" else text)
    return m if m is not None and m < 1 << 64 else None


_REAL = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?)",
                   re.IGNORECASE)


def _parse_real(text: str) -> Optional[float]:
    """A decimal real as strtod reads it (no hexadecimal), nan, inf."""
    if not text or len(text) > 64 or not _REAL.fullmatch(text):
        return None
    lowered = text.lower()
    if "nan" in lowered:
        return math.nan
    d = float(lowered)
    if math.isinf(d) and "inf" not in lowered:
        return None  # a finite number too large
    return d


def _parse_finite(text: str) -> Optional[float]:
    d = _parse_real(text)
    return d if d is not None and math.isfinite(d) else None


def _parse_ms(text: str) -> Optional[int]:
    factor = 1
    if len(text) > 2 and text.endswith("ms"):
        text = text[:-2]
    elif len(text) > 1 and text.endswith("s"):
        text, factor = text[:-1], 1000
    v = _parse_int64(text)
    if v is None or v < 1 or v > MAX_MILLISECONDS // factor:
        return None
    return v * factor


def _f32(d: float) -> float:
    try:
        return struct.unpack("<f", struct.pack("<f", d))[0]
    except OverflowError:
        return math.copysign(math.inf, d)


def _shortest(d: float, single: bool = False) -> str:
    """The shortest text that reads back as d, the shorter of the fixed and
    the scientific forms (the form of C++ to_chars); single: of d as a
    32-bit float."""
    if single:
        d = _f32(d)
    if math.isnan(d):
        return "nan"
    if math.isinf(d):
        return "-inf" if d < 0 else "inf"
    for p in range(1, 18):
        sci = f"{d:.{p - 1}e}"
        if (_f32(float(sci)) if single else float(sci)) == d:
            break
    mantissa, exp_text = sci.split("e")
    sign = "-" if mantissa.startswith("-") else ""
    digits = mantissa.lstrip("-").replace(".", "").rstrip("0") or "0"
    exp = int(exp_text)
    scientific = sign + digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + \
        f"e{'-' if exp < 0 else '+'}{abs(exp):02d}"
    if digits == "0":
        return sign + "0"
    point = exp + 1  # digits before the decimal point
    if point <= 0:
        fixed = sign + "0." + "0" * -point + digits
    elif point >= len(digits):
        fixed = sign + digits + "0" * (point - len(digits))
    else:
        fixed = sign + digits[:point] + "." + digits[point:]
    return scientific if len(scientific) < len(fixed) else fixed


def _whole_reciprocal(scale: float) -> Optional[float]:
    # Scales are mostly decimal fractions (0.1): dividing by the reciprocal
    # gives the nearest double of the decimal value.
    if scale == 0 or abs(scale) >= 1:
        return None
    r = 1.0 / scale
    k = math.copysign(math.floor(abs(r) + 0.5), r)
    if k != 0 and abs(r - k) <= 1e-9 * abs(k):
        return k
    return None


def _apply_scale(p: Point, raw: float) -> float:
    k = _whole_reciprocal(p.scale)
    return raw / k + p.add if k is not None else raw * p.scale + p.add


def _remove_scale(p: Point, value: float) -> float:
    k = _whole_reciprocal(p.scale)
    if k is not None:
        return (value - p.add) * k
    return (value - p.add) / p.scale


# ---- byte orders ----------------------------------------------------------------

_FOUR_AS_TWO = {"ABCD": "AB", "CDAB": "AB", "DCBA": "BA", "BADC": "BA"}
_FOUR_AS_EIGHT = {"ABCD": "ABCDEFGH", "DCBA": "HGFEDCBA", "CDAB": "GHEFCDAB", "BADC": "BADCFEHG"}


def _order_from_name(name: str, size: int) -> Optional[Tuple[int, ...]]:
    spelled = name
    if size == 2 and len(name) == 4:
        spelled = _FOUR_AS_TWO.get(name, "")
        if not spelled:
            return None
    elif size == 8 and len(name) == 4:
        spelled = _FOUR_AS_EIGHT.get(name, "")
        if not spelled:
            return None
    if len(spelled) != size:
        return None
    out: List[int] = []
    for c in spelled:
        k = ord(c) - ord("A")
        if k < 0 or k >= size or k in out:
            return None
        out.append(k)
    return tuple(out)


# ---- the file ---------------------------------------------------------------------

def _name_char(c: str) -> bool:
    return c.isascii() and (c.isalnum() or c in "_-./")


def _split_words(line: str) -> Tuple[List[str], str]:
    words: List[str] = []
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c in " \t\r":
            i += 1
            continue
        if c == "#":
            break
        word = []
        while i < n and line[i] not in " \t\r":
            if line[i] == '"':
                i += 1
                closed = False
                while i < n:
                    q = line[i]
                    i += 1
                    if q == '"':
                        closed = True
                        break
                    if q == "\\" and i < n and line[i] in '"\\':
                        q = line[i]
                        i += 1
                    word.append(q)
                if not closed:
                    return words, "a quote that is not closed"
            else:
                word.append(line[i])
                i += 1
        words.append("".join(word))
    return words, ""


def _parse_type(word: str) -> Optional[Tuple[str, int]]:
    if word in _TYPES:
        return word, _TYPES[word]
    for prefix in ("bytes:", "string:"):
        if word.startswith(prefix):
            digits = word[len(prefix):]
            n = _parse_int64(digits) if digits[:1].isdigit() and digits[:1].isascii() else None
            if n is None or n < 1 or n > MAX_BLOB:
                return None
            return prefix[:-1], n
    return None


def _is_number(p: Point) -> bool:
    return p.type in _INTEGERS or p.type in _FLOATS


def _apply_key(p: Point, key: str, value: str) -> str:
    if key == "bit":
        if p.type != "bool":
            return "bit= belongs to a bool"
        b = _parse_int64(value)
        if b is None or not 0 <= b <= 7:
            return "bit= must be 0..7"
        p.bit = b
    elif key == "order":
        if p.size < 2 or not _is_number(p):
            return "order= belongs to a number of two or more bytes"
        order = _order_from_name(value, p.size)
        if order is None:
            return f"order={value} is not a byte order of {p.size} bytes"
        p.order, p.order_name = order, value
    elif key in ("scale", "offset"):
        if not _is_number(p):
            return f"{key}= belongs to a number"
        d = _parse_finite(value)
        if d is None:
            return f"{key}= must be a finite number"
        if key == "scale" and d == 0:
            return "scale= must not be 0"
        if key == "scale":
            p.scale = d
        else:
            p.add = d
        p.scaled = True
    elif key in ("min", "max", "deadband"):
        if not _is_number(p):
            return f"{key}= belongs to a number"
        if key == "deadband" and value.endswith("%"):
            value = value[:-1]
            p.deadband_percent = True
        d = _parse_finite(value)
        if d is None:
            return f"{key}= must be a finite number"
        if key == "deadband" and d < 0:
            return "deadband= must not be negative"
        setattr(p, key, d)
    elif key in ("period", "timeout"):
        ms = _parse_ms(value)
        if ms is None:
            return f"{key}= must be 1..{MAX_MILLISECONDS} ms (as 500, 500ms or 2s)"
        setattr(p, f"{key}_ms", ms)
    elif key == "fallback":
        p.fallback_text = value  # checked once every key is known
        p.fallback = False
    elif key in ("unit", "desc"):
        setattr(p, key, value)
    else:
        return f"unknown key {key}"
    return ""


def _parse_line(w: List[str], number: int) -> Tuple[Optional[Point], str]:
    if len(w) < 5:
        return None, "a point needs NAME PROTOCOL in|out OFFSET TYPE"
    name = w[0]
    if len(name) > MAX_NAME:
        return None, f"the name is longer than {MAX_NAME} characters"
    if not all(_name_char(c) for c in name):
        return None, f"the name {_text(name)} may hold only letters, digits, _ - . /"
    n = _parse_int64(w[1])
    if n is None or not 0 <= n < MAX_PROTOCOLS:
        return None, f"protocol {_text(w[1])} is not 0..{MAX_PROTOCOLS - 1}"
    protocol = n
    if w[2] not in ("in", "out"):
        return None, f"direction {_text(w[2])} is neither in nor out"
    n = _parse_int64(w[3])
    if n is None or n < 0:
        return None, f"offset {_text(w[3])} is not a number from 0"
    t = _parse_type(w[4])
    if t is None:
        return None, f"type {_text(w[4])} is none of {_TYPE_LIST} (N 1..{MAX_BLOB})"
    p = Point(number, name, protocol, w[2], n, t[0], t[1])
    if p.direction == "out" and p.last >= OUT_MEM_SIZE:
        return None, f"bytes {p.offset}..{p.last} do not lie in the output memory (0..{OUT_MEM_SIZE - 1})"
    if p.direction == "in" and p.last > MAX_INPUT_OFFSET:
        return None, f"bytes {p.offset}..{p.last} pass the input offsets"
    keys = set()
    for word in w[5:]:
        eq = word.find("=")
        if eq <= 0:
            return None, f"word {_text(word)} is not key=value"
        key = word[:eq]
        if key in keys:
            return None, f"key {_text(key)} given twice"
        keys.add(key)
        why = _apply_key(p, key, word[eq + 1:])
        if why:
            return None, _text(why)
    if p.type == "bool" and p.bit < 0:
        return None, "a bool needs bit=0..7"
    if not p.order and p.size >= 2 and _is_number(p):
        p.order_name = "ABCD"
        p.order = _order_from_name("ABCD", p.size) or ()
    if p.min is not None and p.max is not None and p.min > p.max:
        return None, "min= is above max="
    p.unit, p.desc = _text(p.unit), _text(p.desc)
    if p.fallback is not None:
        try:
            v = parse_value(p, _text(p.fallback_text))
            encode_point(p, v, bytes(p.size))
        except ValueError as e:
            return None, f"fallback=: {e}"
        p.fallback = v
    p.name = _text(p.name)
    return p, ""


def _text(s: str) -> str:
    """A string of the file's bytes (read as Latin-1, one character a byte,
    so that lengths count bytes as the tools do) as the UTF-8 text it is."""
    return s.encode("latin-1").decode("utf-8", errors="replace")


def parse_text(text: Union[str, bytes]) -> Tuple[List[Point], List[LineError]]:
    """The points of a points file's text, or its errors (and no point)."""
    data = text.encode() if isinstance(text, str) else bytes(text)
    if len(data) > MAX_FILE_BYTES:
        return [], [LineError(0, f"longer than {MAX_FILE_BYTES} bytes")]
    s = data.decode("latin-1")
    points: List[Point] = []
    errors: List[LineError] = []
    first_line: Dict[str, int] = {}
    lines = s.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the newline that ends the last line
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_LINE:
            errors.append(LineError(number, f"longer than {MAX_LINE} characters"))
            continue
        if "\0" in line:
            errors.append(LineError(number, "holds a NUL character"))
            continue
        words, why = _split_words(line)
        if why:
            errors.append(LineError(number, why))
            continue
        if not words:
            continue
        p, why = _parse_line(words, number)
        if p is not None and p.name in first_line:
            why = f"the name {p.name} is taken (line {first_line[p.name]})"
        if p is None or why:
            errors.append(LineError(number, why))
            continue
        first_line[p.name] = number
        points.append(p)
    return ([] if errors else points), errors


# ---- values ---------------------------------------------------------------------------

def parse_value(p: Point, text: str) -> Value:
    """The value the text means for point p, as the tools read NAME=VALUE:
    true/false, on/off, 1/0 for a bool, decimal or 0x-hexadecimal integers,
    decimal reals (nan, inf, -inf), 2N hexadecimal digits for bytes:N, the
    text itself for a string.  ValueError when it is none of these."""
    if p.type == "bool":
        if text in ("1", "true", "on"):
            return True
        if text in ("0", "false", "off"):
            return False
        raise ValueError("a bool is true/false, on/off or 1/0")
    if p.type == "bytes":
        if len(text) != 2 * p.size:
            raise ValueError(f"bytes:{p.size} takes {2 * p.size} hex digits")
        if not _HEX.fullmatch(text):
            raise ValueError("not hexadecimal digits")
        return bytes.fromhex(text)
    if p.type == "string":
        return text
    if p.type in _INTEGERS and not p.scaled:
        i = _parse_uint64(text) if p.type == "u64" else _parse_int64(text)
        if i is not None:
            return i
        d = _parse_finite(text)
        if d is not None:
            return d
        raise ValueError(f"{text} is not a number")
    d = _parse_real(text)
    if d is None:
        raise ValueError(f"{text} is not a number")
    return d


def format_value(p: Point, value: Value) -> str:
    """The value as text, the way parse_value reads it back."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return _shortest(value, p.type == "f32" and not p.scaled)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    return str(value)


def _as_double(value: Value) -> float:
    if isinstance(value, bool):
        return 1.0 if value else 0.0
    if isinstance(value, int):
        try:
            return float(value)
        except OverflowError:
            return math.inf if value > 0 else -math.inf
    if isinstance(value, float):
        return value
    return math.nan


def _store_big(p: Point, v: int) -> bytes:
    big = v.to_bytes(p.size, "big")
    return bytes(big[p.order[i]] if p.order else big[i] for i in range(p.size))


def _load_big(p: Point, raw: bytes) -> int:
    big = bytearray(p.size)
    for i in range(p.size):
        big[p.order[i] if p.order else i] = raw[i]
    return int.from_bytes(big, "big")


_F32_OVERFLOW = float.fromhex("0x1.ffffffp127")  # half a step above the largest float


def encode_point(p: Point, value: Value, raw: Union[bytes, bytearray, None] = None) -> bytes:
    """The raw bytes of the value (the point's size bytes as they lie in
    memory).  ``raw`` holds the present bytes: a bool changes only its bit.
    ValueError, saying why, for a value that does not fit."""
    present = bytes(raw) if raw is not None else bytes(p.size)
    if len(present) != p.size:
        raise ValueError(f"{p.name}: the present bytes are {len(present)}, the point {p.size}")
    name = p.name or p.type_name
    if p.type == "bytes":
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise ValueError(f"{name} takes bytes")
        if len(bytes(value)) != p.size:
            raise ValueError(f"{name} takes exactly {p.size} bytes")
        return bytes(value)
    if p.type == "string":
        if not isinstance(value, str):
            raise ValueError(f"{name} takes a string")
        data = value.encode()
        if len(data) > p.size:
            raise ValueError(f"{name} holds at most {p.size} bytes")
        if b"\0" in data:
            raise ValueError(f"{name} takes no NUL character")
        return data + bytes(p.size - len(data))
    if not isinstance(value, (bool, int, float)):
        raise ValueError(f"{name} takes a number")

    number = _as_double(value)
    if (p.min is not None or p.max is not None) and math.isnan(number):
        raise ValueError(f"{name} has limits; nan lies outside them")
    if p.min is not None and number < p.min:
        raise ValueError(f"{name}: {format_value(p, value)} is below min={_shortest(p.min)}")
    if p.max is not None and number > p.max:
        raise ValueError(f"{name}: {format_value(p, value)} is above max={_shortest(p.max)}")

    if p.type == "bool":
        if isinstance(value, bool):
            on = value
        elif number in (0, 1):
            on = number == 1
        else:
            raise ValueError(f"{name} is a bool: true/false or 1/0")
        mask = 1 << p.bit
        return bytes([present[0] | mask if on else present[0] & ~mask & 0xFF])
    if isinstance(value, bool):
        raise ValueError(f"{name} takes a number, not true/false")

    if p.type in _FLOATS:
        raw_value = _remove_scale(p, number) if p.scaled else number
        if p.type == "f32" and math.isfinite(raw_value) and abs(raw_value) >= _F32_OVERFLOW:
            raise ValueError(f"{name}: {format_value(p, value)} does not fit f32")
        if math.isfinite(number) and not math.isfinite(raw_value):
            raise ValueError(f"{name}: {format_value(p, value)} does not fit after scale")
        if p.size == 4:
            bits = struct.unpack(">I", struct.pack(">f", raw_value))[0]
        else:
            bits = struct.unpack(">Q", struct.pack(">d", raw_value))[0]
        return _store_big(p, bits)

    signed = p.type.startswith("i")
    lo, hi = (-(1 << (8 * p.size - 1)), (1 << (8 * p.size - 1)) - 1) if signed else (0, (1 << (8 * p.size)) - 1)
    too_wide = f"{name}: {format_value(p, value)} does not fit " + \
        (f"the raw {p.type_name} after scale and offset" if p.scaled else p.type_name)
    if not p.scaled and isinstance(value, int):
        if not lo <= value <= hi:
            raise ValueError(too_wide)
        v = value
    else:
        if not math.isfinite(number):
            raise ValueError(f"{name}: {format_value(p, value)} is not a finite number")
        r = float(round(_remove_scale(p, number))) if p.scaled else number
        if not p.scaled and r != math.trunc(r):
            raise ValueError(f"{name}: {format_value(p, value)} is not an integer")
        span = math.ldexp(1.0, 8 * p.size - (1 if signed else 0))
        if (r < -span or r >= span) if signed else (r < 0 or r >= span):
            raise ValueError(too_wide)
        v = int(r)
    return _store_big(p, v & ((1 << (8 * p.size)) - 1))


def decode_point(p: Point, raw: Union[bytes, bytearray]) -> Value:
    """The value of the point's raw bytes."""
    raw = bytes(raw)
    if len(raw) != p.size:
        raise ValueError(f"{p.name} covers {p.size} bytes, not {len(raw)}")
    if p.type == "bool":
        return bool(raw[0] >> p.bit & 1)
    if p.type == "bytes":
        return raw
    if p.type == "string":
        return raw.split(b"\0", 1)[0].decode(errors="replace")
    bits = _load_big(p, raw)
    if p.type in _FLOATS:
        d = struct.unpack(">f", bits.to_bytes(4, "big"))[0] if p.size == 4 else \
            struct.unpack(">d", bits.to_bytes(8, "big"))[0]
        return _apply_scale(p, d) if p.scaled else d
    if p.type.startswith("i") and bits >= 1 << (8 * p.size - 1):
        bits -= 1 << (8 * p.size)
    return _apply_scale(p, float(bits)) if p.scaled else bits


# ---- the object -------------------------------------------------------------------------

class Points:
    """The points of a points file.

    ``Points(path_or_text)``: a ``pathlib.Path`` or a string without white
    space is a file's path, any other string (or bytes) the text itself.
    Raises :class:`PointsError` (a :class:`busxchg.Error`, EINVAL) listing
    every bad line with its number, as ``xchgdump --check --points`` does;
    a file that cannot be read raises it for line 0.
    """

    def __init__(self, path_or_text: Union[str, bytes, "os.PathLike[str]"]) -> None:
        self.path: Optional[str] = None
        if isinstance(path_or_text, os.PathLike) or (
                isinstance(path_or_text, str) and path_or_text and not any(c.isspace() for c in path_or_text)):
            self.path = os.fspath(path_or_text)
            source = self.path
            try:
                with open(self.path, "rb") as f:
                    data = f.read(MAX_FILE_BYTES + 1)
            except OSError as e:
                raise PointsError(source, [LineError(0, f"cannot open {source}: {e.strerror}")]) from None
            if len(data) > MAX_FILE_BYTES:
                raise PointsError(source, [LineError(0, f"{source} is longer than {MAX_FILE_BYTES} bytes")])
            text: Union[str, bytes] = data
        else:
            source = "<text>"
            text = path_or_text  # type: ignore[assignment]
        points, errors = parse_text(text)
        if errors:
            raise PointsError(source, errors)
        self._points: Dict[str, Point] = {p.name: p for p in points}

    def __repr__(self) -> str:
        where = f" {self.path}" if self.path else ""
        return f"<busxchg.Points{where}: {len(self._points)} points>"

    def __len__(self) -> int:
        return len(self._points)

    def __iter__(self) -> Iterator[Point]:
        return iter(self._points.values())

    def __contains__(self, name: object) -> bool:
        return name in self._points

    def __getitem__(self, name: str) -> Point:
        try:
            return self._points[name]
        except KeyError:
            raise KeyError(f"no point {name} in the points file") from None

    def decode(self, name: str, raw: Union[bytes, bytearray]) -> Value:
        """The value of point ``name``'s raw bytes (as they lie in memory)."""
        return decode_point(self[name], raw)

    def encode(self, name: str, value: Value, raw: Union[bytes, bytearray, None] = None) -> bytes:
        """The raw bytes of ``value`` for point ``name``; ``raw``: the
        present bytes, of which a bool changes only its bit.  ValueError when
        the value does not fit (type, scale and offset, min and max)."""
        return encode_point(self[name], value, raw)

    def parse_value(self, name: str, text: str) -> Value:
        """The value of ``text`` for point ``name``, as xchgsend reads NAME=VALUE."""
        return parse_value(self[name], text)

    def format_value(self, name: str, value: Value) -> str:
        """``value`` as text, as the tools print it."""
        return format_value(self[name], value)
