#!/usr/bin/python3
"""Writes the footer seeds of parquet_reader_fuzz: Parquet files whose
footers list many cheap items (empty structs by the thousand where chunks,
schema elements, row groups and key-value pairs belong, an Arrow schema of
thousands of empty fields) and items that end without a field Parquet
requires, or come in an order no writer writes.

    fuzz/make_parquet_footer_seeds.py fuzz/corpus/parquet_reader
"""
import base64
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from parquet_footer import (REFUSED, STRUCT, Struct, arrow_schema_of_empty_fields, footer,  # noqa: E402
                            one_column, parquet)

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


def seeds():
    yield "footer_empty_schema_elements", empties(2)
    yield "footer_empty_row_groups", empties(4)
    yield "footer_empty_key_values", empties(5)
    yield "footer_empty_column_chunks", empties(1)
    value = base64.b64encode(arrow_schema_of_empty_fields(MANY))
    yield "footer_arrow_empty_fields", footer(one_column(), [], [Struct().binary(1, b"ARROW:schema").binary(2, value).end()])
    for name, meta, _ in REFUSED:
        if len(meta) <= 4096:
            yield "footer_" + name.replace(" ", "_").replace("-", "_"), meta


def main():
    out = sys.argv[1]
    for name, meta in seeds():
        with open(os.path.join(out, name + ".parquet"), "wb") as f:
            f.write(parquet(meta))


if __name__ == "__main__":
    main()
