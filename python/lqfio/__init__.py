"""lqfio - keyed and indexed LQFIO32 files from Python.

    import lqfio
    lqfio.create("customers.dat", key_area=8,
                 keys=["field=key,length=8", "field=3,length=40,upper,unique"])
    with lqfio.open("customers.dat") as f:
        f.insert("C0000001", ["Ada Lovelace", "London", "ada@example.org"])
        record = f.get("ADA@EXAMPLE.ORG", key_number=1)
        for record in f.scan(key_number=0, start="C0000000"):
            print(record.key, record.fields)

Keys and fields are bytes; a str is taken as Latin-1 (each character
U+0000..U+00FF is the byte with that number, as the lqf tool reads text).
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

Threads: a File is used by the thread that opened it; a call from any other
thread raises ThreadError. The library keeps one position per handle and the
last error per thread, so each thread opens the file itself.

The libraries are found through the environment variable LQFIO_LIBRARY_PATH
(a folder holding libLQFIO32.so.0 and liblqfadmin.so.0), then pkg-config,
then the system's library search; see lqfio._native.
"""

import ctypes
import os
import threading
import warnings
from dataclasses import dataclass, field
from typing import Iterator, List, Optional, Sequence, Tuple, Union

from . import _native as _n

__all__ = [
    "LqfError", "DuplicateKeyError", "ThreadError", "KeyPastFirstPieceWarning", "Record",
    "Layout", "KeyLayout", "File", "create", "open", "describe", "check", "backup", "compact",
    "version",
]

__version__ = "0.2.0"

ERR_KEY = 3
ERR_EOF = 4
ERR_DUPLICATE = 26
ADMIN_ERR_EXISTS = 102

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


def _bytes(value: BytesLike, what: str) -> bytes:
    if isinstance(value, str):
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError(f"{what}: a character above U+00FF (give bytes instead)") from None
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
    # A sentence that carries its error number already ("cannot open x:
    # error 33 (File does not exist)") stands alone.
    if f"error {number} (" in text:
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


def _join_fields(fields: Sequence[BytesLike], layout: Layout) -> bytes:
    values = [_bytes(value, f"field {n + 1}") for n, value in enumerate(fields)]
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


def compact(path) -> Tuple[int, int]:
    """Gives back the space of removed records: rebuilds the keyed file
    afresh under its sole use (a file another open uses is refused). Returns
    its size in bytes before and after."""
    result = _n.Compaction()
    if _n.lqfadmin_compact(_path(path), ctypes.byref(result)) != 0:
        raise _admin_error(f"compacting {path}")
    return result.size_before, result.size_after


# ---- Open files -------------------------------------------------------------------------

class File:
    """An open keyed or indexed file (lqfio.open). Close it, or use it in a
    `with` block."""

    def __init__(self, path, password=None, read_only=False, exclusive=False):
        self.path = path
        self.layout = _layout(path, password)
        flags = (_n.LQF_OPEN_READ_ONLY if read_only else 0) | (
            _n.LQF_OPEN_EXCLUSIVE if exclusive else 0)
        secret, secret_length = _password(password)
        handle = _n.LQF_openEx(_path(path), secret, secret_length, flags)
        if handle in (-1, 0):
            raise _access_error(f"opening {path}")
        self._handle = handle
        self._thread = threading.get_ident()
        self._buffer = ctypes.create_string_buffer(self.layout.key_area + 4096)

    # -- plumbing
    def _take(self) -> int:
        if self._handle is None:
            raise ValueError(f"{self.path} is closed")
        if threading.get_ident() != self._thread:
            raise ThreadError(f"{self.path} was opened by another thread; "
                              "each thread opens the file itself")
        return self._handle

    def _read(self, mode: int) -> Optional[Record]:
        handle = self._take()
        got = _n.LQF_read(handle, self._buffer, len(self._buffer), mode)
        if got == -2:
            # Longer than the buffer: ask for the whole length, read it again.
            total = _n.LQF_read(handle, None, 0, _n.READ_CURRENT)
            if total < 0:
                raise _access_error("reading a record")
            self._buffer = ctypes.create_string_buffer(total)
            got = _n.LQF_read(handle, self._buffer, total, _n.READ_CURRENT)
        if got < 0:
            if _n.LQF_geterrno() == ERR_EOF:
                return None
            raise _access_error("reading a record")
        raw = self._buffer.raw[:got]
        area = raw[:self.layout.key_area]
        data = raw[self.layout.key_area:]
        return Record(area.rstrip(b"\0"), area, data, _split_fields(data, self.layout))

    def _seek(self, value: bytes, key_number: int) -> bool:
        if not 0 <= key_number < len(self.layout.keys):
            raise ValueError(f"key_number {key_number}: {self.path} has keys 0 to "
                             f"{len(self.layout.keys) - 1}")
        result = _n.LQF_seek(self._take(), value, len(value), key_number + 1)
        if result == 0:
            return True
        if _n.LQF_geterrno() != ERR_KEY:
            raise _access_error(f"seeking on key {key_number}")
        return False

    def _data(self, fields, data) -> bytes:
        if data is not None:
            if fields is not None:
                raise ValueError("give fields or data, not both")
            return _bytes(data, "data")
        return _join_fields(fields if fields is not None else [], self.layout)

    def _change(self, function, name, key, fields, data):
        value = _bytes(key, "key")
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
    def get(self, key: BytesLike, key_number: int = 0) -> Optional[Record]:
        """The first record whose key `key_number` has the value `key`, or
        None when there is none."""
        if not self._seek(_bytes(key, "key"), key_number):
            return None
        return self._read(_n.READ_CURRENT)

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
        value = _bytes(key, "key")
        if _n.LQF_remove(self._take(), value, len(value)) != 0:
            raise _access_error(f"removing the record with key {value!r}")

    def scan(self, key_number: int = 0, start: Optional[BytesLike] = None,
             reverse: bool = False) -> Iterator[Record]:
        """The records in the order of key `key_number`: from `start` on (the
        first record whose value is at least `start`), or from the first; with
        reverse=True backwards, from the last record whose value is at most
        `start` (when several records have the value `start`, from the first
        of them), or from the last. Changing the file during a scan moves the
        position (it stands on the record written afterwards)."""
        if start is not None:
            found = self._seek(_bytes(start, "start"), key_number)
            if reverse and not found:
                mode = _n.READ_PREVIOUS
            else:
                mode = _n.READ_CURRENT
        elif not reverse:
            self._seek(b"", key_number)
            mode = _n.READ_CURRENT
        else:
            mode = self._seek_last(key_number)
        step = _n.READ_PREVIOUS if reverse else _n.READ_NEXT
        while True:
            record = self._read(mode)
            if record is None:
                return
            yield record
            mode = step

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
         exclusive: bool = False) -> File:
    """Opens a keyed or indexed file: `with lqfio.open(path) as f:`."""
    return File(path, password, read_only, exclusive)
