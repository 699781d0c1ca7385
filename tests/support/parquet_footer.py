"""Parquet footers built field by field in Thrift's compact protocol, for
footers no writer would make: items without the fields Parquet requires,
lists of millions of empty items, fields out of order, and the Arrow schema
a footer may carry. The footer tests and the fuzz seeds share them."""
import struct

# Thrift compact field types.
I32, I64, BINARY, LIST, STRUCT = 5, 6, 8, 9, 12
# Parquet's INT32 and its Required repetition.
INT32, REQUIRED = 1, 0


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def zigzag(n):
    return varint((n << 1) ^ (n >> 63))


class Struct:
    """A Thrift compact struct, its fields written in the order given."""

    def __init__(self):
        self.out = bytearray()
        self.last = 0

    def header(self, kind, fid):
        delta = fid - self.last
        if 0 < delta <= 15:
            self.out.append(delta << 4 | kind)
        else:
            self.out.append(kind)
            self.out += zigzag(fid)
        self.last = fid
        return self

    def i32(self, fid, v):
        self.header(I32, fid).out += zigzag(v)
        return self

    def i64(self, fid, v):
        self.header(I64, fid).out += zigzag(v)
        return self

    def binary(self, fid, v):
        self.header(BINARY, fid).out += varint(len(v)) + v
        return self

    def list(self, fid, kind, items, count=None):
        """A list of `count` elements (by default, as many as `items`),
        whose encoded bytes are `items` joined."""
        n = len(items) if count is None else count
        self.header(LIST, fid)
        self.out += bytes([n << 4 | kind]) if n < 15 else bytes([0xF0 | kind]) + varint(n)
        self.out += b"".join(items) if isinstance(items, list) else items
        return self

    def struct(self, fid, inner):
        self.header(STRUCT, fid).out += inner
        return self

    def end(self):
        return bytes(self.out) + b"\x00"


def root(children):
    return Struct().binary(4, b"schema").i32(5, children).end()


def leaf(name):
    return Struct().i32(1, INT32).i32(3, REQUIRED).binary(4, name).end()


def group(name, children):
    return Struct().i32(3, REQUIRED).binary(4, name).i32(5, children).end()


# Schemas whose names or depth made opening them cost the square of their
# footer: each (name, schema elements of a size).
SCHEMA_SHAPES = [
    ("one group of a 5n-byte name over n leaves",
     lambda n: [root(1), group(b"g" * (5 * n), n)] + [leaf(b"x")] * n),
    ("a chain of 63 groups of n-byte names over one leaf",
     lambda n: [root(1)] + [group(b"c" * n, 1)] * 63 + [leaf(b"c" * n)]),
    ("n leaves of empty names", lambda n: [root(n)] + [leaf(b"")] * n),
]


def column_meta(skip=()):
    """A chunk's metadata with every required field, but those in `skip`."""
    s = Struct()
    fields = [(1, lambda: s.i32(1, INT32)), (2, lambda: s.list(2, I32, [zigzag(0)])),
              (3, lambda: s.list(3, BINARY, [varint(1) + b"x"])), (4, lambda: s.i32(4, 0)),
              (5, lambda: s.i64(5, 0)), (6, lambda: s.i64(6, 0)), (7, lambda: s.i64(7, 0)), (9, lambda: s.i64(9, 4))]
    for fid, write in fields:
        if fid not in skip:
            write()
    return s.end()


def column_chunk(skip=(), meta_skip=()):
    s = Struct()
    if 2 not in skip:
        s.i64(2, 4)
    if 3 not in skip:
        s.struct(3, column_meta(meta_skip))
    return s.end()


def row_group(chunks, skip=()):
    s = Struct()
    if 1 not in skip:
        s.list(1, STRUCT, chunks)
    if 2 not in skip:
        s.i64(2, 0)
    if 3 not in skip:
        s.i64(3, 0)
    return s.end()


def footer(schema, row_groups=None, key_values=None, groups_first=False):
    s = Struct().i32(1, 1)
    if groups_first and row_groups is not None:
        s.list(4, STRUCT, row_groups)
    s.list(2, STRUCT, schema).i64(3, 0)
    if not groups_first and row_groups is not None:
        s.list(4, STRUCT, row_groups)
    if key_values is not None:
        s.list(5, STRUCT, key_values)
    return s.end()


def one_column():
    return [root(1), leaf(b"x")]


def parquet(meta):
    return b"PAR1" + meta + struct.pack("<I", len(meta)) + b"PAR1"


def _schema_message_head():
    """The start of an IPC schema message's flatbuffer: root offset, Message
    vtable and table, Schema vtable and table, which the fields vector
    follows; and where the offset to that vector goes."""
    buf = bytearray()
    buf += struct.pack("<I", 0)  # root offset, patched below
    message_vtable = len(buf)
    buf += struct.pack("<HHHHH", 10, 12, 0, 8, 4)  # version absent, header_type at 8, header at 4
    buf += b"\x00\x00"
    message = len(buf)
    buf += struct.pack("<i", message - message_vtable)
    buf += struct.pack("<I", 0)  # header offset, patched below
    buf += bytes([1, 0, 0, 0])  # header_type Schema
    schema_vtable = len(buf)
    buf += struct.pack("<HHHH", 8, 8, 0, 4)  # endianness absent, fields at 4
    schema = len(buf)
    buf += struct.pack("<i", schema - schema_vtable)
    buf += struct.pack("<I", 4)  # the fields vector follows
    struct.pack_into("<I", buf, 0, message)
    struct.pack_into("<I", buf, message + 4, schema - (message + 4))
    return buf


def _ipc(buf):
    return b"\xff\xff\xff\xff" + struct.pack("<I", len(buf)) + bytes(buf)


def arrow_schema_of_empty_fields(count):
    """An IPC schema message whose `count` fields all point at one empty
    field table: four bytes of the message per field, as few as a field can
    take."""
    # Layout: the message's head, the fields vector, then one empty Field
    # table and its vtable.
    buf = _schema_message_head()
    vector = len(buf)
    field_vtable_at = vector + 4 + 4 * count
    field = field_vtable_at + 4
    buf += struct.pack("<I", count)
    buf += b"".join(struct.pack("<I", field - (vector + 4 + 4 * i)) for i in range(count))
    buf += struct.pack("<HH", 4, 4)  # an empty vtable
    buf += struct.pack("<i", field - field_vtable_at)
    return _ipc(buf)


def arrow_schema_chain(levels, size):
    """An IPC schema message of `size` bytes whose one field holds a chain
    of `levels` field tables, each the first child of the one before, and
    each one's children vector claiming every four bytes left."""
    buf = _schema_message_head()
    buf += struct.pack("<I", 1) + struct.pack("<I", 0)  # one field, its offset set below
    slot = len(buf) - 4  # where the offset to the next table goes
    vectors = []
    for _ in range(levels):
        vtable = len(buf)
        buf += struct.pack("<HHHHHHHH", 16, 8, 0, 0, 0, 0, 0, 4)  # children at 4
        table = len(buf)
        struct.pack_into("<I", buf, slot, table - slot)
        buf += struct.pack("<i", table - vtable) + struct.pack("<I", 4)  # the vector follows
        vectors.append(len(buf))
        buf += struct.pack("<I", 0) + struct.pack("<I", 0)  # count, first element
        slot = len(buf) - 4
    buf += bytes(max(size - 8 - len(buf), 0))
    for vector in vectors:
        struct.pack_into("<I", buf, vector, (len(buf) - vector - 4) // 4)
    return _ipc(buf)


# Footers refused as they are read, and the last words of their refusal.
NO_COLUMNS = [root(0)]

REFUSED = [
    ("a schema element without its name", footer([root(1), Struct().i32(1, INT32).end()]),
     "Parquet schema element has no name"),
    ("a row group without its columns", footer(one_column(), [row_group([], skip=(1,))]),
     "Parquet row group has no columns"),
    ("a row group without its total_byte_size", footer(one_column(), [row_group([column_chunk()], skip=(2,))]),
     "Parquet row group has no total_byte_size"),
    ("a row group without its num_rows", footer(one_column(), [row_group([column_chunk()], skip=(3,))]),
     "Parquet row group has no num_rows"),
    ("a column chunk without its file_offset", footer(one_column(), [row_group([column_chunk(skip=(2,))])]),
     "Parquet column chunk has no file_offset"),
    ("a column chunk without its meta_data", footer(one_column(), [row_group([column_chunk(skip=(3,))])]),
     "Parquet column chunk has no meta_data"),
] + [
    ("column metadata without its " + name,
     footer(one_column(), [row_group([column_chunk(meta_skip=(fid,))])]),
     "Parquet column metadata has no " + name)
    for fid, name in [(1, "type"), (2, "encodings"), (3, "path_in_schema"), (4, "codec"), (5, "num_values"),
                      (6, "total_uncompressed_size"), (7, "total_compressed_size"), (9, "data_page_offset")]
] + [
    ("a key-value pair without its key", footer(NO_COLUMNS, [], [Struct().binary(2, b"v").end()]),
     "Parquet key-value pair has no key"),
    ("row groups before the schema", footer(one_column(), [row_group([column_chunk()])], groups_first=True),
     "Parquet footer lists its row groups before its schema"),
    ("an empty column chunk among a million", footer(one_column(), [row_group([b"\x00"] * 1_000_000)]),
     "Parquet row group does not match the schema"),
]
