"""lqfio - keyed and indexed LQFIO32 files from Python.

    import lqfio
    lqfio.create("customers.dat", key_area=8,
                 keys=["field=key,length=8", "field=3,length=40,upper,unique"])
    with lqfio.open("customers.dat") as f:
        f.insert("C0000001", ["Ada Lovelace", "London", "ada@example.org"])
        record = f.get("ADA@EXAMPLE.ORG", key_number=1)
        for record in f.scan(key_number=0, start="C0000000"):
            print(record.key, record.fields)
        print("C0000001" in f, len(f), f["C0000001"].fields)

Keys and fields are bytes; a str is encoded with the File's encoding
(lqfio.open(..., encoding=...), any Python codec name; default Latin-1, each
character U+0000..U+00FF the byte with that number, as the lqf tool reads
text).
A record comes back as a Record: its key (the key area without the zero bytes
that pad it), its whole key area, its data and the data split into fields
(at the file's separator byte, or by the length codes of a file of
length-coded fields).

Key numbers count from 0 (key 0 is the primary key), as `lqf --key` and
lqfadmin.h count them.

Errors raise LqfError, which carries the library's error number and text
(number 26, LQF_ERR_DUPLICATE, raises its subclass DuplicateKeyError).

Keys are built from a record's first piece: a blocked file keeps the first
max_data bytes of a record's data in the record and the rest in continuation
pieces, so a key segment over data past those bytes gets it cut short, or
nothing. Storing such a record warns with KeyPastFirstPieceWarning.

A scan keeps its own place: reads and changes inside its loop move the
handle's position, and the scan finds its place again (see File.scan).

Threads: a File is used by the thread that opened it; a call from any other
thread raises ThreadError. The library keeps one position per handle and the
last error per thread, so each thread opens the file itself.

The libraries are found through the environment variable LQFIO_LIBRARY_PATH
(a folder holding libLQFIO32.so.0 and liblqfadmin.so.0), then the copies the
wheel carries, then pkg-config, then the system's library search; see
lqfio._native.
"""

import codecs
import ctypes
import functools
import os
import re
import threading
import warnings
from dataclasses import dataclass, field
from typing import Callable, Iterator, List, Optional, Sequence, Set, Tuple, Union

from . import _keys
from . import _native as _n

__all__ = [
    "LqfError", "DuplicateKeyError", "ThreadError", "KeyPastFirstPieceWarning", "Record",
    "Layout", "KeyLayout", "Recovery", "File", "create", "open", "describe", "check", "backup",
    "salvage", "repair", "recover", "compact", "version", "DEFAULT_ENCODING",
]

__version__ = "0.3.0"

ERR_KEY = 3
ERR_EOF = 4
ERR_DUPLICATE = 26
ADMIN_ERR_EXISTS = 102

# How a str key or field becomes bytes unless lqfio.open is given encoding=:
# Latin-1, each character U+0000..U+00FF the byte with its number (as the lqf
# tool reads text by default).
DEFAULT_ENCODING = "latin-1"

BytesLike = Union[bytes, bytearray, str]


class LqfError(Exception):
    """A call the library refused: `number` is its error number (lqfio32.h's
    LQF_ERR_*, or lqfadmin.h's LQFADMIN_ERR_* for the administration calls)
    and `text` its words."""

    def __init__(self, number: int, text: str, what: str = "", message: str = ""):
        self.number = number
        self.text = text
        self.what = what
        super().__init__(message or f"{what + ': ' if what else ''}error {number} ({text})")


class DuplicateKeyError(LqfError):
    """A record would give a unique key a value another record has. When the
    clash can be found again, `key_number` is the key, `value` the record's
    value of it and `holder` the key of the record that has it already (all
    None otherwise)."""

    key_number: Optional[int] = None
    value: Optional[bytes] = None
    holder: Optional[bytes] = None


class ThreadError(RuntimeError):
    """A File used by a thread other than the one that opened it."""


class KeyPastFirstPieceWarning(UserWarning):
    """A record stored with a key whose segments take data past the record's
    first piece (the first max_data bytes of its data): that key's value is
    built from the first piece alone, so it is cut short or empty."""


def _codec(encoding: str) -> str:
    try:
        codecs.lookup(encoding)
    except LookupError:
        raise ValueError(f"encoding={encoding!r}: Python has no codec of that name "
                         "(latin-1, utf-8, cp1252, ...)") from None
    return encoding


def _bytes(value: BytesLike, what: str, encoding: str = DEFAULT_ENCODING) -> bytes:
    if isinstance(value, str):
        try:
            return value.encode(encoding)
        except UnicodeEncodeError as error:
            bad = value[error.start]
            shown = value if len(value) <= 24 else value[:23] + "\u2026"
            raise ValueError(
                f"{what}: {shown!r} has a character ({bad!r}, U+{ord(bad):04X}) that {encoding} "
                "cannot hold; pass encoding=... (utf-8, cp1252 or any Python codec) to "
                "lqfio.open, or give bytes") from None
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError(f"{what}: bytes or str, not {type(value).__name__}")


def _access_error(what: str) -> LqfError:
    number = _n.LQF_geterrno()
    text = (_n.LQF_strerr() or b"").decode("latin-1")
    kind = DuplicateKeyError if number == ERR_DUPLICATE else LqfError
    return kind(number, text, what)


def _admin_error(what: str, hint: str = "") -> LqfError:
    number = _n.lqfadmin_errno()
    text = (_n.lqfadmin_strerror() or b"").decode("utf-8", "replace")
    kind = DuplicateKeyError if number == ERR_DUPLICATE else LqfError
    # A sentence that carries an error number already ("cannot open x:
    # error 33 (File does not exist)", "repairing x: cannot open x for sole
    # use: error 33 (...)") stands alone.
    if re.search(r"error \d+ \(", text):
        return kind(number, text, what, text + hint)
    return kind(number, text, what, f"{what}: {text}{hint}" if what else text + hint)


def _path(path) -> bytes:
    return os.fsencode(path)


def _password(password: Optional[BytesLike]):
    if password is None:
        return None, 0
    value = _bytes(password, "password")
    return value, len(value)


def version() -> str:
    """The version of the administration library ("MAJOR.MINOR.PATCH")."""
    return _n.lqfadmin_version().decode()


# ---- Layouts ------------------------------------------------------------------

@dataclass
class KeyLayout:
    number: int
    text: str  # in the syntax of `lqf create --key`
    length: int  # bytes of a stored key value, with its suffix if any
    unique: bool
    segment_lengths: List[int]
    descending: List[bool]


@dataclass
class Layout:
    indexed: bool
    magic: str
    blocked: bool
    block_size: int
    key_area: int
    max_data: int
    record_length: int
    max_records: int
    record_count: int
    separator: Optional[int]  # None: length-coded fields (or an indexed file's one field)
    length_coded: bool
    fixed_width_keys: bool
    compressed: bool
    keys: List[KeyLayout] = field(default_factory=list)
    native: object = field(default=None, repr=False, compare=False)  # lqfadmin_layout


def _layout(path, password=None) -> Layout:
    raw = _n.Layout()
    secret, secret_length = _password(password)
    if _n.lqfadmin_describe(_path(path), secret, secret_length, ctypes.byref(raw)) != 0:
        raise _admin_error(f"describing {path}")
    keys = []
    text = ctypes.create_string_buffer(4096)
    for number in range(raw.key_count):
        key = raw.keys[number]
        _n.lqfadmin_key_text(ctypes.byref(raw), number, text, len(text))
        segments = [raw.segments[key.first_segment + s] for s in range(key.segment_count)]
        keys.append(KeyLayout(number, text.value.decode("utf-8", "replace"), key.length,
                              bool(key.unique), [s.length for s in segments],
                              [bool(s.descending) for s in segments]))
    indexed = raw.kind == 1
    return Layout(
        indexed=indexed, magic=raw.magic.decode("latin-1"), blocked=bool(raw.blocked),
        block_size=raw.block_size, key_area=raw.key_area, max_data=raw.max_data,
        record_length=raw.record_length, max_records=raw.max_records,
        record_count=raw.record_count,
        separator=raw.separator if 0 <= raw.separator <= 255 else None,
        length_coded=raw.separator == -1, fixed_width_keys=bool(raw.fixed_width_keys),
        compressed=bool(raw.compressed), keys=keys, native=raw)


def describe(path, password: Optional[BytesLike] = None) -> Layout:
    """The layout of a keyed or indexed file: its format, sizes, field
    separator and keys (what `lqf info` shows)."""
    return _layout(path, password)


# ---- Fields ---------------------------------------------------------------------

def _split_fields(data: bytes, layout: Layout) -> List[bytes]:
    if layout.indexed:
        return [data]
    if not layout.length_coded:
        return data.split(bytes([layout.separator]))
    # Length-coded: a code byte, perhaps a length, then the content; a code
    # that claims more than is left keeps what is there.
    fields = []
    i = 0
    while i < len(data):
        code = data[i]
        i += 1
        if code < 0x80:
            length = code
        elif code == 0xF1:
            length = data[i] if i < len(data) else 0
            i += 1
        elif code == 0xF2:
            length = (data[i] << 8 | data[i + 1]) if i + 1 < len(data) else 0
            i += 2
        else:
            length = (code & 7) + (1 if code >> 4 == 9 else 0)
        i = min(i, len(data))
        end = min(i + length, len(data))
        fields.append(data[i:end])
        i = end
    return fields


def _join_fields(fields: Sequence[BytesLike], layout: Layout,
                 encoding: str = DEFAULT_ENCODING) -> bytes:
    values = [_bytes(value, f"field {n + 1}", encoding) for n, value in enumerate(fields)]
    if layout.indexed:
        if len(values) != 1:
            raise ValueError("an indexed file's record is one field")
        return values[0]
    if not layout.length_coded:
        separator = bytes([layout.separator])
        for n, value in enumerate(values):
            if separator in value:
                raise ValueError(f"field {n + 1} contains the file's field separator "
                                 f"0x{layout.separator:02X}")
        return separator.join(values)
    data = bytearray()
    for n, value in enumerate(values):
        if len(value) < 0x80:
            data.append(len(value))
        elif len(value) <= 0xFF:
            data += bytes([0xF1, len(value)])
        elif len(value) <= 0xFFFF:
            data += bytes([0xF2, len(value) >> 8, len(value) & 0xFF])
        else:
            raise ValueError(f"field {n + 1} is longer than a length code can say (65535 bytes)")
        data += value
    return bytes(data)


@dataclass
class Record:
    key: bytes  # the key area without the zero bytes that pad it
    key_area: bytes
    data: bytes
    fields: List[bytes]


# ---- Creating files -----------------------------------------------------------------

def create(path, keys: Sequence[str] = (), *, key_area: int = 16, max_data: int = -1,
           block_size: int = 4096, fixed: bool = False, separator: Optional[int] = None,
           length_coded: bool = False, fixed_width_keys: bool = False, compress: bool = False,
           check_bytes: bool = False, max_records: int = 0, fill_percent: int = 10,
           indexed: bool = False, record_length: int = 0, force: bool = False) -> None:
    """Makes a new, empty keyed file (or, with indexed=True, an indexed file of
    record_length-byte records). `keys` are texts in the syntax of
    `lqf create --key`, key 0 first ("field=key,length=8",
    "field=3,length=40,upper,unique"); none: key 0 is the key area. An
    existing file is refused unless force=True."""
    options = _n.CreateOptions()
    _n.lqfadmin_create_defaults(ctypes.byref(options))
    options.indexed = int(indexed)
    options.record_length = record_length
    options.fixed = int(fixed)
    options.block_size = block_size
    options.key_area = key_area
    options.max_data = max_data
    options.max_records = max_records
    options.fill_percent = fill_percent
    options.separator = -1 if separator is None else separator
    options.length_coded = int(length_coded)
    options.fixed_width_keys = int(fixed_width_keys)
    options.compress = int(compress)
    options.check_bytes = int(check_bytes)
    options.force = int(force)
    texts = [key.encode("utf-8") for key in keys]
    array = (ctypes.c_char_p * max(len(texts), 1))(*texts)
    options.keys = ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p))
    options.key_count = len(texts)
    if _n.lqfadmin_create(_path(path), ctypes.byref(options)) != 0:
        exists = _n.lqfadmin_errno() == ADMIN_ERR_EXISTS and not os.path.isdir(path)
        raise _admin_error(f"creating {path}", " (force=True replaces it)" if exists else "")


def check(path, password: Optional[BytesLike] = None) -> List[str]:
    """The structural check of a keyed file: every problem found, in words
    (an empty list: the file is sound)."""
    problems: List[str] = []

    def report(_context, kind, text):
        if kind == b"problem":
            problems.append(text.decode("utf-8", "replace"))

    callback = _n.REPORT_FN(report)
    secret, secret_length = _password(password)
    if _n.lqfadmin_check(_path(path), secret, secret_length, callback, None) < 0:
        raise _admin_error(f"checking {path}")
    return problems


def backup(path, copy, password: Optional[BytesLike] = None) -> None:
    """Copies a file (and its segment files) to `copy`, which must not exist,
    as it is between two changes, while other programs go on using it."""
    secret, secret_length = _password(password)
    if _n.lqfadmin_backup(_path(path), _path(copy), secret, secret_length) != 0:
        raise _admin_error(f"backing up {path}")


@dataclass
class Recovery:
    """What salvage or repair brought back: the records the header counts
    (`expected`), those read whole (`found`), those kept (repair: in the
    repaired file; salvage: = found) and those known to be lost; `report` has
    the library's lines as (kind, sentence): kind "skipped" for what could not
    be read, "changed" and "dropped" for what a repair did. salvage also
    gives the `records` it read, in storage order."""

    expected: int
    found: int
    kept: int
    lost: int
    report: List[Tuple[str, str]] = field(default_factory=list)
    records: List[Record] = field(default_factory=list)


def _reporter(lines: List[Tuple[str, str]]):
    def report(_context, kind, text):
        lines.append((kind.decode("ascii", "replace"), text.decode("utf-8", "replace")))

    return _n.REPORT_FN(report)


def _splitter(path, password) -> Callable[[bytes], List[bytes]]:
    # A damaged file may not be described: its records are then one field.
    try:
        layout = _layout(path, password)
    except LqfError:
        return lambda data: [data]
    return lambda data: _split_fields(data, layout)


def salvage(path, password: Optional[BytesLike] = None) -> Recovery:
    """Reads every record of a keyed file that can still be read, in storage
    order and without the key trees (`lqf salvage`); the file is not changed."""
    split = _splitter(path, password)
    records: List[Record] = []

    def record(_context, key, key_length, data, data_length):
        area = ctypes.string_at(key, key_length) if key_length > 0 else b""
        body = ctypes.string_at(data, data_length) if data_length > 0 else b""
        records.append(Record(area.rstrip(b"\0"), area, body, split(body)))

    lines: List[Tuple[str, str]] = []
    counts = _n.Recovery()
    secret, secret_length = _password(password)
    if _n.lqfadmin_salvage_counted(_path(path), secret, secret_length, _n.RECORD_FN(record),
                                   _reporter(lines), None, ctypes.byref(counts)) < 0:
        raise _admin_error(f"salvaging {path}")
    return Recovery(counts.expected, counts.found, counts.kept, counts.lost, lines, records)


def repair(path, password: Optional[BytesLike] = None) -> Recovery:
    """Rebuilds a keyed file from its stored records on a copy that replaces
    it only when it checks clean (`lqf repair`; the original is kept as
    FILE.bak...). Raises LqfError, the file as it was, when it cannot."""
    lines: List[Tuple[str, str]] = []
    counts = _n.Recovery()
    secret, secret_length = _password(password)
    if _n.lqfadmin_repair_counted(_path(path), secret, secret_length, _reporter(lines), None,
                                  ctypes.byref(counts)) != 0:
        raise _admin_error(f"repairing {path}")
    return Recovery(counts.expected, counts.found, counts.kept, counts.lost, lines)


def recover(path) -> bool:
    """Puts back a change a writer left half done (as any writer's open
    does): True when there was one."""
    result = _n.lqfadmin_recover(_path(path))
    if result < 0:
        raise _admin_error(f"recovering {path}")
    return result == 1


def compact(path) -> Tuple[int, int]:
    """Gives back the space of removed records: rebuilds the keyed file
    afresh under its sole use (a file another open uses is refused). Returns
    its size in bytes before and after."""
    result = _n.Compaction()
    if _n.lqfadmin_compact(_path(path), ctypes.byref(result)) != 0:
        raise _admin_error(f"compacting {path}")
    return result.size_before, result.size_after


# ---- Open files -------------------------------------------------------------------------

@dataclass
class _Scan:
    """A scan's own place: the last record it returned, and for a key whose
    records may share a value, the addresses of those it returned with that
    value; from them it finds its place again when a call in the loop moved
    the handle's position."""

    key_number: int
    reverse: bool
    lock: int  # READ_LOCK or 0
    shape: _keys.KeyShape
    unique: bool  # no two records share a value of the key
    stop: Optional[bytes] = None  # sorted forms
    prefix: Optional[bytes] = None
    last: Optional[Record] = None
    run_value: Optional[bytes] = None  # keys with duplicates: the last value, sorted form
    run: Set[int] = field(default_factory=set)  # and the addresses returned with it
    moves: int = 0  # the handle's move count after the scan's last read

    def value(self, record: Record) -> bytes:
        return self.shape.caller_value(record.key_area, record.data, record.fields)

    def sorted_of(self, record: Record) -> bytes:
        return self.shape.record_value(record.key_area, record.data, record.fields)

    def has_prefix(self, record: Record) -> bool:
        return self.prefix is None or self.sorted_of(record).startswith(self.prefix)

    def within(self, record: Record) -> bool:
        if self.stop is None:
            return self.has_prefix(record)
        value = self.sorted_of(record)
        if self.prefix is not None and not value.startswith(self.prefix):
            return False
        return value > self.stop if self.reverse else value < self.stop

    def returned(self, record: Record, address: Callable[[], int]) -> None:
        self.last = record
        if self.unique:
            return  # the value alone names the place: worked out when needed
        value = self.sorted_of(record)
        if value != self.run_value:
            self.run_value, self.run = value, set()
        self.run.add(address())

    def seen(self, record: Record, last_value: bytes, address: Callable[[], int]) -> bool:
        """The record was returned already: it has the last value (sorted
        form) and, on a key with duplicates, one of the addresses returned
        with it."""
        if self.sorted_of(record) != last_value:
            return False
        return self.unique or address() in self.run


class File:
    """An open keyed or indexed file (lqfio.open). Close it, or use it in a
    `with` block."""

    def __init__(self, path, password=None, read_only=False, exclusive=False,
                 encoding=DEFAULT_ENCODING):
        self.path = path
        self.encoding = _codec(encoding)
        self.layout = _layout(path, password)
        self.exclusive = exclusive
        self._password = password  # for the header's record count (len)
        flags = (_n.LQF_OPEN_READ_ONLY if read_only else 0) | (
            _n.LQF_OPEN_EXCLUSIVE if exclusive else 0)
        secret, secret_length = _password(password)
        handle = _n.LQF_openEx(_path(path), secret, secret_length, flags)
        if handle in (-1, 0):
            raise _access_error(f"opening {path}")
        self._handle = handle
        self._thread = threading.get_ident()
        self._buffer = ctypes.create_string_buffer(self.layout.key_area + 4096)
        self._moves = 0  # counts the calls that may move the position

    # -- plumbing
    def _take(self) -> int:
        if self._handle is None:
            raise ValueError(f"{self.path} is closed")
        if threading.get_ident() != self._thread:
            raise ThreadError(f"{self.path} was opened by another thread; "
                              "each thread opens the file itself")
        self._moves += 1
        return self._handle

    def _text(self, value: BytesLike, what: str) -> bytes:
        return _bytes(value, what, self.encoding)

    def _read(self, mode: int) -> Optional[Record]:
        handle = self._take()
        got = _n.LQF_read(handle, self._buffer, len(self._buffer), mode)
        if got == -2:
            # Longer than the buffer: ask for the whole length, read it again.
            total = _n.LQF_read(handle, None, 0, _n.READ_CURRENT)
            if total < 0:
                raise _access_error("reading a record")
            self._buffer = ctypes.create_string_buffer(total)
            got = _n.LQF_read(handle, self._buffer, total, _n.READ_CURRENT | mode & _n.READ_LOCK)
        if got < 0:
            if _n.LQF_geterrno() == ERR_EOF:
                return None
            raise _access_error("reading a record")
        raw = self._buffer.raw[:got]
        area = raw[:self.layout.key_area]
        data = raw[self.layout.key_area:]
        return Record(area.rstrip(b"\0"), area, data, _split_fields(data, self.layout))

    def _check_key_number(self, key_number: int) -> None:
        if not 0 <= key_number < len(self.layout.keys):
            raise ValueError(f"key_number {key_number}: {self.path} has keys 0 to "
                             f"{len(self.layout.keys) - 1}")

    def _seek(self, value: bytes, key_number: int) -> bool:
        self._check_key_number(key_number)
        result = _n.LQF_seek(self._take(), value, len(value), key_number + 1)
        if result == 0:
            return True
        if _n.LQF_geterrno() != ERR_KEY:
            raise _access_error(f"seeking on key {key_number}")
        return False

    def _address(self) -> int:
        # Reads nothing and so moves nothing: not counted as a move.
        return _n.LQF_getpos(self._handle)

    def _data(self, fields, data) -> bytes:
        if data is not None:
            if fields is not None:
                raise ValueError("give fields or data, not both")
            return self._text(data, "data")
        return _join_fields(fields if fields is not None else [], self.layout, self.encoding)

    def _change(self, function, name, key, fields, data):
        value = self._text(key, "key")
        record = self._data(fields, data)
        self._warn_past_first_piece(value, record)
        if function(self._take(), record, len(record), value, len(value)) != 0:
            error = _access_error(f"{name} of the record with key {value!r}")
            if isinstance(error, DuplicateKeyError):
                self._name_clash(error, value, record)
            raise error

    def _warn_past_first_piece(self, key: bytes, data: bytes) -> None:
        keys = _n.lqfadmin_keys_past_first_piece(ctypes.byref(self.layout.native), data, len(data))
        if keys <= 0:
            return
        named = [f"key {k}" for k in range(_n.MAX_KEYS) if keys >> k & 1]
        one = len(named) == 1
        warnings.warn(
            f"the record with key {key!r} has {len(data)} data bytes: {', '.join(named)} "
            f"take{'s' if one else ''} data past the first {self.layout.max_data} bytes, the "
            "record's first piece; keys are built from that piece alone (the rest is in "
            f"continuation pieces), so {'its value is' if one else 'their values are'} cut "
            "short or empty", KeyPastFirstPieceWarning, stacklevel=4)

    def _name_clash(self, error: DuplicateKeyError, key: bytes, data: bytes) -> None:
        # The administration library finds the key that clashed and the record
        # that holds its value (through a handle of its own: not possible
        # while this one keeps the file for its sole use).
        clash = _n.Clash()
        if _n.lqfadmin_find_clash(_path(self.path), key, len(key), data, len(data),
                                  ctypes.byref(clash)) != 1:
            return
        error.key_number = clash.key
        error.value = bytes(clash.value[:clash.value_length])
        error.holder = bytes(clash.holder[:clash.holder_length]).rstrip(b"\0")
        error.args = (f"{error.args[0]}: key {clash.key} value {error.value!r} is held by the "
                      f"record with key {error.holder!r}",)

    # -- records
    def get(self, key: BytesLike, key_number: int = 0, *, lock: bool = False) -> Optional[Record]:
        """The first record whose key `key_number` has the value `key`, or
        None when there is none. lock=True also locks the record against
        other processes (the handles of one process share their locks) until
        this handle writes or removes it, calls unlock() or closes; a record
        another process keeps locked raises LqfError 23 (after the library's
        wait)."""
        if not self._seek(self._text(key, "key"), key_number):
            return None
        return self._read(_n.READ_CURRENT | (_n.READ_LOCK if lock else 0))

    def __getitem__(self, key: BytesLike) -> Record:
        """f[key]: the record with this key 0 value; KeyError when none."""
        record = self.get(key)
        if record is None:
            raise KeyError(key)
        return record

    def __contains__(self, key: BytesLike) -> bool:
        """`key in f`: a record has this key 0 value."""
        return self._seek(self._text(key, "key"), 0)

    def __len__(self) -> int:
        """The records of the file: the header's count, or, for a file this
        handle keeps for its sole use (whose header it writes back at its
        close), a walk through key 0."""
        if not self.exclusive:
            return _layout(self.path, self._password).record_count
        self._seek(b"", 0)
        count = 0
        mode = _n.READ_CURRENT
        while _n.LQF_read(self._take(), None, 0, mode) >= 0:
            count += 1
            mode = _n.READ_NEXT
        if _n.LQF_geterrno() != ERR_EOF:
            raise _access_error("counting the records")
        return count

    def unlock(self) -> None:
        """Releases every record lock this handle keeps (get(lock=True),
        scan(lock=True))."""
        # A read with READ_UNLOCK_ALL releases them before it reads; the read
        # itself (nothing may stand at the position) does not matter.
        _n.LQF_read(self._take(), None, 0, _n.READ_CURRENT | _n.READ_UNLOCK_ALL)

    def insert(self, key: BytesLike, fields: Optional[Sequence[BytesLike]] = None, *,
               data: Optional[BytesLike] = None) -> None:
        """Adds a record; a key 0 value that exists already (or any unique key's
        value) raises DuplicateKeyError."""
        self._change(_n.LQF_insert, "insert", key, fields, data)

    def write(self, key: BytesLike, fields: Optional[Sequence[BytesLike]] = None, *,
              data: Optional[BytesLike] = None) -> None:
        """Adds the record, or replaces the one with this key."""
        self._change(_n.LQF_write, "write", key, fields, data)

    def update(self, key: BytesLike, fields: Optional[Sequence[BytesLike]] = None, *,
               data: Optional[BytesLike] = None) -> None:
        """Replaces the record with this key; a missing one raises LqfError."""
        self._change(_n.LQF_update, "update", key, fields, data)

    def remove(self, key: BytesLike) -> None:
        """Removes the record with this key; a missing one raises LqfError."""
        value = self._text(key, "key")
        if _n.LQF_remove(self._take(), value, len(value)) != 0:
            raise _access_error(f"removing the record with key {value!r}")

    # -- scans
    def scan(self, key_number: int = 0, start: Optional[BytesLike] = None,
             reverse: bool = False, *, stop: Optional[BytesLike] = None,
             prefix: Optional[BytesLike] = None, lock: bool = False) -> Iterator[Record]:
        """The records in the order of key `key_number`: from `start` on (the
        first record whose value is at least `start`), or from the first;
        with reverse=True backwards, from the last record whose value is at
        most `start` (when several records have the value `start`, from the
        first of them), or from the last. `stop` ends the scan before the
        first record whose value is `stop` or beyond (reverse: `stop` or
        below); `prefix` keeps to the records whose value begins with it.
        Values compare as the key orders them (its case folding included).
        lock=True locks each record read, as get(lock=True) does.

        The scan keeps its own place: reads, writes, updates and removals in
        the loop (of the record just returned or any other) move the handle's
        position, and the scan finds its place again from the value and the
        address of the last record it returned. It carries on with the records
        after it in its order, so a record whose value a write moved ahead
        comes again."""
        self._check_key_number(key_number)
        split = functools.partial(_split_fields, layout=self.layout)
        scan = _Scan(key_number, reverse, _n.READ_LOCK if lock else 0,
                     _keys.KeyShape(self.layout.native, key_number, split),
                     self.layout.keys[key_number].unique)
        if stop is not None:
            scan.stop = scan.shape.bound_value(self._text(stop, "stop"))
        if prefix is not None:
            prefix = self._text(prefix, "prefix")
            scan.prefix = scan.shape.bound_value(prefix)
        record = self._scan_first(scan, start, prefix)
        while record is not None and scan.within(record):
            scan.returned(record, self._address)
            scan.moves = self._moves
            yield record
            record = self._scan_next(scan)

    def _scan_first(self, scan: _Scan, start, prefix: Optional[bytes]) -> Optional[Record]:
        if start is not None:
            found = self._seek(self._text(start, "start"), scan.key_number)
            mode = _n.READ_PREVIOUS if scan.reverse and not found else _n.READ_CURRENT
        elif prefix is not None:
            self._seek(prefix, scan.key_number)
            mode = self._past(scan.has_prefix) if scan.reverse else _n.READ_CURRENT
        elif not scan.reverse:
            self._seek(b"", scan.key_number)
            mode = _n.READ_CURRENT
        else:
            mode = self._seek_last(scan.key_number)
        return self._read(mode | scan.lock)

    def _past(self, belongs: Callable[[Record], bool]) -> int:
        """From a seek, past the records that belong to a group; the mode of
        the read that returns the last of them."""
        record = self._read(_n.READ_CURRENT)
        while record is not None and belongs(record):
            record = self._read(_n.READ_NEXT)
        # A failed READ_NEXT leaves the position on the last record.
        return _n.READ_CURRENT if record is None else _n.READ_PREVIOUS

    def _scan_next(self, scan: _Scan) -> Optional[Record]:
        step = (_n.READ_PREVIOUS if scan.reverse else _n.READ_NEXT) | scan.lock
        if self._moves == scan.moves:
            return self._read(step)
        # Something moved the position: seek the last value again and pass
        # over the records of that value the scan returned already.
        found = self._seek(scan.value(scan.last), scan.key_number)
        value = scan.sorted_of(scan.last)
        if not scan.reverse:
            mode = _n.READ_CURRENT
        elif found:
            mode = self._past(lambda r: scan.sorted_of(r) == value)
        else:
            mode = _n.READ_PREVIOUS
        record = self._read(mode | scan.lock)
        while record is not None and scan.seen(record, value, self._address):
            record = self._read(step)
        return record

    def _seek_last(self, key_number: int) -> int:
        # A value above every ascending segment (below every descending one)
        # puts the position after the last record; records whose value sorts
        # above it still (a numeric segment) are walked to.
        key = self.layout.keys[key_number]
        value = b"".join((b"\0" if down else b"\xff") * length
                         for length, down in zip(key.segment_lengths, key.descending))
        self._seek(value, key_number)
        if self._read(_n.READ_PREVIOUS) is None:
            self._seek(b"", key_number)
            if self._read(_n.READ_CURRENT) is None:
                return _n.READ_PREVIOUS  # no records: the next read ends the scan
        # A failed READ_NEXT leaves the position on the last record.
        while self._read(_n.READ_NEXT) is not None:
            pass
        return _n.READ_CURRENT

    def __iter__(self) -> Iterator[Record]:
        return self.scan()

    def close(self) -> None:
        if self._handle is None:
            return
        handle = self._take()
        self._handle = None
        if _n.LQF_close(handle) != 0:
            raise _access_error(f"closing {self.path}")

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        # A File dropped unclosed by the thread that opened it is closed.
        if getattr(self, "_handle", None) is not None and threading.get_ident() == self._thread:
            try:
                self.close()
            except LqfError:
                pass


def open(path, password: Optional[BytesLike] = None, *, read_only: bool = False,
         exclusive: bool = False, encoding: str = DEFAULT_ENCODING) -> File:
    """Opens a keyed or indexed file: `with lqfio.open(path) as f:`. A str
    key or field is encoded with `encoding` (any Python codec name; default
    latin-1, one byte per character U+0000..U+00FF)."""
    return File(path, password, read_only, exclusive, encoding)
