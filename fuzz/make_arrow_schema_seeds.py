#!/usr/bin/python3
"""Writes the seeds of arrow_ipc_schema_fuzz: Arrow IPC schema messages as a
Parquet writer stores them under ARROW:schema (before their base64), each a
valid flatbuffer of the schemas W&B history and Arrow writers produce; and
one large enough that lengths it only claims could reserve past its bound
(a chain of field tables, each claiming every byte left as its children).

    fuzz/make_arrow_schema_seeds.py fuzz/corpus/arrow_ipc_schema
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from parquet_footer import arrow_schema_chain  # noqa: E402

# Arrow's Type union, as the schema message numbers it.
NULL, INT, FLOAT, BINARY, UTF8, BOOL, DECIMAL, DATE, TIME, TIMESTAMP = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10
LIST, STRUCT, FIXED_BINARY, MAP, LARGE_BINARY, LARGE_UTF8, LARGE_LIST = 12, 13, 15, 17, 19, 20, 21


class Builder:
    """Lays a table out as a flatbuffer: root offset first, each table after
    its own vtable, what a table points at after it (offsets go forward)."""

    def __init__(self):
        self.buf = bytearray(4)

    def finish(self, root):
        at = self.table(root)
        struct.pack_into("<I", self.buf, 0, at)
        return bytes(self.buf)

    def align(self, n):
        while len(self.buf) % n:
            self.buf.append(0)

    def table(self, fields):
        """fields: {index: (kind, value)}, kind one of u8 i16 i32 i64 str table vec."""
        width = {"u8": 1, "i16": 2, "i32": 4, "i64": 8}
        slots = max(fields) + 1 if fields else 0
        self.align(4)
        vtable = len(self.buf)
        self.buf += struct.pack("<HH", 4 + 2 * slots, 0) + bytes(2 * slots)
        self.align(4)
        table = len(self.buf)
        self.buf += struct.pack("<i", table - vtable)
        later = []
        for index in sorted(fields):
            kind, value = fields[index]
            n = width.get(kind, 4)
            while (len(self.buf) - table) % n:
                self.buf.append(0)
            struct.pack_into("<H", self.buf, vtable + 4 + 2 * index, len(self.buf) - table)
            if kind in width:
                self.buf += struct.pack({"u8": "<B", "i16": "<h", "i32": "<i", "i64": "<q"}[kind], value)
            else:
                later.append((len(self.buf), kind, value))
                self.buf += bytes(4)
        struct.pack_into("<H", self.buf, vtable + 2, len(self.buf) - table)
        for slot, kind, value in later:
            self.align(4)
            if kind == "str":
                target = len(self.buf)
                data = value.encode()
                self.buf += struct.pack("<I", len(data)) + data + b"\0"
            elif kind == "table":
                target = self.table(value)
            else:  # a vector of tables
                target = len(self.buf)
                self.buf += struct.pack("<I", len(value)) + bytes(4 * len(value))
                for k, element in enumerate(value):
                    at = self.table(element)
                    struct.pack_into("<I", self.buf, target + 4 + 4 * k, at - (target + 4 + 4 * k))
            struct.pack_into("<I", self.buf, slot, target - slot)
        return table


def field(name, type_type, type_fields=None, children=(), nullable=True, dictionary=False):
    t = {0: ("str", name), 1: ("u8", int(nullable)), 2: ("u8", type_type), 3: ("table", type_fields or {})}
    if dictionary:
        t[4] = ("table", {0: ("i64", 0), 1: ("table", {0: ("i32", 32), 1: ("u8", 1)})})
    t[5] = ("vec", list(children))
    return t


def integer(bits, signed=True):
    return {0: ("i32", bits), 1: ("u8", int(signed))}


def floating(precision):  # 0 half, 1 single, 2 double
    return {0: ("i16", precision)}


def message(fields, continuation=True):
    schema = {0: ("i16", 0), 1: ("vec", fields)}
    flat = Builder().finish({0: ("i16", 4), 1: ("u8", 1), 2: ("table", schema), 3: ("i64", 0)})
    head = b"\xff\xff\xff\xff" if continuation else b""
    return head + struct.pack("<I", len(flat)) + flat


SEEDS = {
    "overrides": message([
        field("h", FLOAT, floating(0)),
        field("u", INT, integer(32, False), nullable=False),
        field("s", LARGE_UTF8),
        field("ll", LARGE_LIST, children=[field("item", FLOAT, floating(2))]),
        field("d", UTF8, dictionary=True),
    ]),
    "history": message([
        field("_step", INT, integer(64)),
        field("_runtime", FLOAT, floating(2)),
        field("_timestamp", FLOAT, floating(2)),
        field("loss", FLOAT, floating(2)),
        field("acc", FLOAT, floating(1)),
        field("hist", STRUCT, children=[
            field("_type", UTF8),
            field("bins", LIST, children=[field("element", FLOAT, floating(2))]),
            field("values", LIST, children=[field("element", INT, integer(64))]),
        ]),
        field("tags", LIST, children=[field("element", UTF8)]),
    ]),
    "every_type": message([
        field("n", NULL),
        field("b", BOOL),
        field("bin", BINARY),
        field("lbin", LARGE_BINARY),
        field("dec", DECIMAL, {0: ("i32", 10), 1: ("i32", 2), 2: ("i32", 128)}),
        field("date", DATE, {0: ("i16", 0)}),
        field("time", TIME, {0: ("i16", 2), 1: ("i32", 64)}),
        field("ts", TIMESTAMP, {0: ("i16", 1), 1: ("str", "UTC")}),
        field("fsb", FIXED_BINARY, {0: ("i32", 16)}),
        field("i8", INT, integer(8)), field("u16", INT, integer(16, False)), field("u64", INT, integer(64, False)),
        field("m", MAP, {0: ("u8", 0)}, children=[
            field("entries", STRUCT, nullable=False, children=[
                field("key", UTF8, nullable=False), field("value", INT, integer(32))])]),
    ]),
    "nested_structs": message([
        field("a", STRUCT, children=[field("b", STRUCT, children=[
            field("c", STRUCT, children=[field("x", INT, integer(64)), field("y", LARGE_UTF8, dictionary=True)])])]),
    ]),
    "without_continuation": message([field("v", FLOAT, floating(2))], continuation=False),
    "no_fields": message([]),
    "chain_claiming_every_byte": arrow_schema_chain(66, 320_000),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "arrow_ipc_schema")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
