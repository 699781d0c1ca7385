#!/usr/bin/python3
"""Writes the footer seeds of parquet_reader_fuzz: Parquet files whose
footers list many cheap items (empty structs by the thousand where chunks,
schema elements, row groups and key-value pairs belong, an Arrow schema of
thousands of empty fields), a schema whose one long name is every leaf's
parent, items that end without a field Parquet requires, or come in an
order no writer writes; and small files whose stored Arrow schema matches
their columns, so that its types are applied and their values converted.

    fuzz/make_parquet_footer_seeds.py fuzz/corpus/parquet_reader
"""
import base64
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from parquet_footer import (BINARY, I32, REFUSED, SCHEMA_SHAPES, STRUCT, Struct,  # noqa: E402
                            arrow_schema_of_empty_fields, footer, one_column, parquet, varint, zigzag)
from make_arrow_schema_seeds import (FLOAT, INT, LARGE_LIST, LARGE_UTF8, STRUCT as ARROW_STRUCT,  # noqa: E402
                                     UTF8, field, floating, integer, message)

EMPTY = b"\x00"
MANY = 4000


def empties(fid, count=MANY):
    """A footer whose list `fid` holds `count` empty structs, the others
    what one column needs."""
    s = Struct().i32(1, 1)
    if fid == 2:
        return s.list(2, STRUCT, EMPTY * count, count).end()
    s.list(2, STRUCT, one_column()).i64(3, 0)
    if fid == 4:
        return s.list(4, STRUCT, EMPTY * count, count).end()
    if fid == 5:
        return s.list(4, STRUCT, []).list(5, STRUCT, EMPTY * count, count).end()
    # Chunks of a row group: many more than the schema's one leaf.
    group = Struct().list(1, STRUCT, EMPTY * count, count).i64(2, 0).i64(3, 0).end()
    return s.list(4, STRUCT, [group]).end()


# Physical types, repetitions and converted types as Parquet numbers them.
INT32_T, INT64_T, DOUBLE_T, BYTE_ARRAY_T, FIXED_T = 1, 2, 5, 6, 7
REQUIRED, REPEATED = 0, 2
UTF8_C, LIST_C = 0, 3


def element(name, physical=None, children=None, repetition=REQUIRED, length=None, converted=None):
    s = Struct()
    if physical is not None:
        s.i32(1, physical)
    if length is not None:
        s.i32(2, length)
    s.i32(3, repetition).binary(4, name)
    if children is not None:
        s.i32(5, children)
    if converted is not None:
        s.i32(6, converted)
    return s.end()


def plain(values):
    """PLAIN bytes of byte-array values."""
    return b"".join(len(v).to_bytes(4, "little") + v for v in values)


def levels(encoded):
    """A v1 page's levels: their length, then their RLE/bit-packed runs."""
    return len(encoded).to_bytes(4, "little") + encoded


def typed_file(columns, arrow, rows):
    """A file of one row group. columns: (schema elements, leaf path,
    physical type, entries, page body) of each top-level column, each leaf
    one uncompressed PLAIN page."""
    body = bytearray(b"PAR1")
    schema = [Struct().binary(4, b"schema").i32(5, len(columns)).end()]
    chunks = []
    for elements, path, physical, entries, page in columns:
        schema += elements
        header = (Struct().i32(1, 0).i32(2, len(page)).i32(3, len(page))
                  .struct(5, Struct().i32(1, entries).i32(2, 0).i32(3, 3).i32(4, 3).end()).end())
        at = len(body)
        body += header + page
        meta = (Struct().i32(1, physical).list(2, I32, [zigzag(0)]).list(3, BINARY, [varint(len(p)) + p for p in path])
                .i32(4, 0).i64(5, entries).i64(6, len(header) + len(page)).i64(7, len(header) + len(page))
                .i64(9, at).end())
        chunks.append(Struct().i64(2, at).struct(3, meta).end())
    group = Struct().list(1, STRUCT, chunks).i64(2, len(body) - 4).i64(3, rows).end()
    value = base64.b64encode(message(arrow))
    kv = Struct().binary(1, b"ARROW:schema").binary(2, value).end()
    meta = Struct().i32(1, 1).list(2, STRUCT, schema).i64(3, rows).list(4, STRUCT, [group]).list(5, STRUCT, [kv]).end()
    return bytes(body) + meta + len(meta).to_bytes(4, "little") + b"PAR1"


def arrow_typed():
    """Two rows of columns whose Arrow schema names a type the Parquet
    schema alone does not give: a half float, narrow and unsigned integers,
    large strings, a dictionary, a large list, a struct's narrow member."""
    i32 = lambda *v: b"".join(x.to_bytes(4, "little", signed=True) for x in v)  # noqa: E731
    i64 = lambda *v: b"".join(x.to_bytes(8, "little", signed=True) for x in v)  # noqa: E731
    f64 = lambda *v: b"".join(struct.pack("<d", x) for x in v)  # noqa: E731
    columns = [
        ([element(b"h", FIXED_T, length=2)], [b"h"], FIXED_T, 2, b"\x00\x3c\x00\xc0"),
        ([element(b"u", INT32_T)], [b"u"], INT32_T, 2, i32(7, -1)),
        ([element(b"i8", INT32_T)], [b"i8"], INT32_T, 2, i32(-3, 100)),
        ([element(b"s", BYTE_ARRAY_T, converted=UTF8_C)], [b"s"], BYTE_ARRAY_T, 2, plain([b"ab", b""])),
        ([element(b"d", BYTE_ARRAY_T, converted=UTF8_C)], [b"d"], BYTE_ARRAY_T, 2, plain([b"x", b"x"])),
        # Rows [1.5, 2.5] and [3.5]: repetition levels 0 1 0 bit-packed,
        # definition levels 1 1 1 one run.
        ([element(b"ll", children=1, converted=LIST_C), element(b"list", children=1, repetition=REPEATED),
          element(b"item", DOUBLE_T)], [b"ll", b"list", b"item"], DOUBLE_T, 3,
         levels(bytes([3, 2])) + levels(bytes([6, 1])) + f64(1.5, 2.5, 3.5)),
        ([element(b"st", children=1), element(b"x", INT64_T)], [b"st", b"x"], INT64_T, 2, i64(-2, 7000)),
    ]
    arrow = [
        field("h", FLOAT, floating(0), nullable=False),
        field("u", INT, integer(32, False), nullable=False),
        field("i8", INT, integer(8), nullable=False),
        field("s", LARGE_UTF8, nullable=False),
        field("d", UTF8, nullable=False, dictionary=True),
        field("ll", LARGE_LIST, nullable=False, children=[field("item", FLOAT, floating(2), nullable=False)]),
        field("st", ARROW_STRUCT, nullable=False, children=[field("x", INT, integer(16), nullable=False)]),
    ]
    return typed_file(columns, arrow, 2)


def seeds():
    yield "footer_empty_schema_elements", empties(2)
    yield "footer_empty_row_groups", empties(4)
    yield "footer_empty_key_values", empties(5)
    yield "footer_empty_column_chunks", empties(1)
    value = base64.b64encode(arrow_schema_of_empty_fields(MANY))
    yield "footer_arrow_empty_fields", footer(one_column(), [], [Struct().binary(1, b"ARROW:schema").binary(2, value).end()])
    yield "footer_long_group_name", footer(SCHEMA_SHAPES[0][1](5000), [])
    for name, meta, _ in REFUSED:
        if len(meta) <= 4096:
            yield "footer_" + name.replace(" ", "_").replace("-", "_"), meta


def main():
    out = sys.argv[1]
    for name, meta in seeds():
        with open(os.path.join(out, name + ".parquet"), "wb") as f:
            f.write(parquet(meta))
    with open(os.path.join(out, "arrow_typed.parquet"), "wb") as f:
        f.write(arrow_typed())


if __name__ == "__main__":
    main()
