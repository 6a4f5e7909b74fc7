"""Key values of records, built in Python the way the library builds them
from a record's first piece, so that a scan can find its place again and
test its bounds (stop=, prefix=).

A value comes in two forms:
  - the caller's form, what LQF_seek takes: each segment's bytes from its
    field, the segments before the last padded with zero bytes to their
    length;
  - the sorted form, as the key's order compares values: each segment's
    bytes folded, reversed, sign-flipped and complemented as its flags say,
    the segments before the last padded (so that plain byte comparison
    gives the key's order).
"""

import ctypes
from typing import Callable, List

from . import _native as _n

SEG_UPPER = 0x0002
SEG_LOWER = 0x0004
SEG_ACCENT = 0x0008
SEG_REVERSE = 0x0010
SEG_AUTONUMBER_INT = 0x0200
SEG_ZERO_ENDS = 0x0400
SEG_SIGNED = 0x2000
FIELD_DATA = 0
FIELD_KEY_AREA = 255

_fold_tables = {}


def _fold_table(flags: int) -> bytes:
    """The byte map of a segment's case and accent folding (from the
    library's own tables)."""
    flags &= SEG_UPPER | SEG_LOWER | SEG_ACCENT
    table = _fold_tables.get(flags)
    if table is None:
        buffer = ctypes.create_string_buffer(bytes(range(256)), 256)
        if flags:
            _n.lqfadmin_fold(flags, buffer, 256)
        table = _fold_tables[flags] = buffer.raw
    return table


class KeyShape:
    """The segments of one key of a file: where each takes its bytes and how
    it orders them."""

    def __init__(self, native, key_number: int, split: Callable[[bytes], List[bytes]]):
        self.split = split  # a record's data into its fields
        key = native.keys[key_number]
        self.segments = [native.segments[key.first_segment + s] for s in range(key.segment_count)]
        self.blocked = bool(native.blocked) and native.kind == 0
        self.max_data = native.max_data

    def _source(self, segment, key_area: bytes, data: bytes, fields: List[bytes]) -> bytes:
        if segment.field == FIELD_KEY_AREA:
            whole = key_area
        elif segment.field == FIELD_DATA:
            whole = data
        else:
            whole = fields[segment.field - 1] if segment.field <= len(fields) else b""
        return whole[segment.offset:segment.offset + segment.length]

    def _sources(self, key_area: bytes, data: bytes, fields: List[bytes]) -> List[bytes]:
        if self.blocked and len(data) > self.max_data:
            data = data[:self.max_data]  # keys are built from the first piece alone
            fields = self.split(data)
        return [self._source(segment, key_area, data, fields) for segment in self.segments]

    def caller_value(self, key_area: bytes, data: bytes, fields: List[bytes]) -> bytes:
        """The value of the record with this key area, data and fields, in
        the caller's form (a seek finds it)."""
        if not self.segments:
            return key_area  # key 0 of a file without key descriptors, or an indexed file
        sources = self._sources(key_area, data, fields)
        return b"".join([source.ljust(segment.length, b"\0")
                         for source, segment in zip(sources[:-1], self.segments)] + sources[-1:])

    def record_value(self, key_area: bytes, data: bytes, fields: List[bytes]) -> bytes:
        """The record's value in the sorted form, as the key holds it: each
        segment's bytes transformed, then padded (but the last)."""
        if not self.segments:
            return key_area
        parts = []
        for source, segment in zip(self._sources(key_area, data, fields), self.segments):
            parts.append(_collate(source, segment))
            pad = segment.length - len(source)
            parts.append((b"\xff" if segment.descending else b"\0") * pad)
        parts.pop()  # the last segment's padding
        return b"".join(parts)

    def bound_value(self, caller: bytes) -> bytes:
        """A bound (stop=, prefix=) given in the caller's form, in the sorted
        form: each segment's bytes transformed, none padded."""
        if not self.segments:
            return caller
        parts = []
        for segment in self.segments:
            piece, caller = caller[:segment.length], caller[segment.length:]
            parts.append(_collate(piece, segment))
            if not caller:
                break
        return b"".join(parts)


def _collate(piece: bytes, segment) -> bytes:
    flags = segment.flags
    if flags & SEG_ZERO_ENDS and b"\0" in piece:
        end = piece.index(b"\0")
        piece = piece[:end] + bytes(len(piece) - end)
    if flags & (SEG_REVERSE | SEG_AUTONUMBER_INT):
        piece = piece[::-1]
    if flags & SEG_SIGNED and piece:
        piece = bytes([piece[0] ^ 0x80]) + piece[1:]
    piece = piece.translate(_fold_table(flags))
    if segment.descending:
        piece = bytes(b ^ 0xFF for b in piece)
    return piece

