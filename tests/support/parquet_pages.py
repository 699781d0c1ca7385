"""Parquet files built page by page, for pages no writer would make: a page
of millions of zeros compressed a thousand times over, a dictionary far
larger than the values that use it. Each column is one required leaf of
one row group; its pages are given as they lie in the file."""
import struct
import zlib

from parquet_footer import BINARY, I32, STRUCT, Struct, varint, zigzag

# Parquet's physical types, encodings, codecs and page kinds.
INT64, DOUBLE = 2, 5
PLAIN, RLE, RLE_DICTIONARY = 0, 3, 8
UNCOMPRESSED, GZIP = 0, 2
DATA_PAGE, DICTIONARY_PAGE = 0, 2
REQUIRED = 0


def gzip_zeros(n):
    """n zero bytes, gzip-compressed as tightly as it goes (about 1,030 to 1)."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    out = [c.compress(block) for _ in range(n >> 20)]
    out.append(c.compress(bytes(n & ((1 << 20) - 1))))
    out.append(c.flush())
    return b"".join(out)


def data_page(num_values, body, uncompressed_size, encoding=PLAIN):
    """A v1 data page header and its (compressed) body; a required column
    has no levels."""
    header = Struct().i32(1, num_values).i32(2, encoding).i32(3, RLE).i32(4, RLE).end()
    return Struct().i32(1, DATA_PAGE).i32(2, uncompressed_size).i32(3, len(body)).struct(5, header).end() + body


def dictionary_page(num_values, body, uncompressed_size):
    header = Struct().i32(1, num_values).i32(2, PLAIN).end()
    return Struct().i32(1, DICTIONARY_PAGE).i32(2, uncompressed_size).i32(3, len(body)).struct(7, header).end() + body


def dictionary_indices(count, index=0):
    """RLE_DICTIONARY data: a bit width of 1, then one run of `index`."""
    return bytes([1]) + varint(count << 1) + bytes([index])


class Column:
    def __init__(self, name, physical, codec, pages, num_values, dictionary=False):
        self.name, self.physical, self.codec = name, physical, codec
        self.pages, self.num_values, self.dictionary = pages, num_values, dictionary


def parquet_file(columns, num_rows):
    """The bytes of a file of one row group holding `columns`."""
    body = bytearray(b"PAR1")
    chunks = []
    for col in columns:
        start = len(body)
        first_data = start
        if col.dictionary:
            first_data = start + len(col.pages[0])
        for page in col.pages:
            body += page
        size = len(body) - start
        meta = Struct().i32(1, col.physical)
        meta.list(2, I32, [zigzag(PLAIN), zigzag(RLE)])
        meta.list(3, BINARY, [varint(len(col.name)) + col.name])
        meta.i32(4, col.codec).i64(5, col.num_values).i64(6, size).i64(7, size).i64(9, first_data)
        if col.dictionary:
            meta.i64(11, start)
        chunks.append(Struct().i64(2, start).struct(3, meta.end()).end())
    schema = [Struct().binary(4, b"schema").i32(5, len(columns)).end()]
    schema += [Struct().i32(1, c.physical).i32(3, REQUIRED).binary(4, c.name).end() for c in columns]
    group = Struct().list(1, STRUCT, chunks).i64(2, 0).i64(3, num_rows).end()
    meta = Struct().i32(1, 1).list(2, STRUCT, schema).i64(3, num_rows).list(4, STRUCT, [group]).end()
    return bytes(body) + meta + struct.pack("<I", len(meta)) + b"PAR1"


def zeros_file(columns, rows):
    """`columns` BIGINT columns (`_step` first), each one gzip data page of
    `rows` PLAIN zeros."""
    body = gzip_zeros(8 * rows)
    names = [b"_step"] + [b"m%d" % i for i in range(1, columns)]
    cols = [Column(n, INT64, GZIP, [data_page(rows, body, 8 * rows)], rows) for n in names]
    return parquet_file(cols, rows)


def dictionary_file(columns, entries):
    """`columns` DOUBLE columns of one row (`_step` a BIGINT beside them),
    each with a gzip dictionary of `entries` zeros."""
    dictionary = dictionary_page(entries, gzip_zeros(8 * entries), 8 * entries)
    indices = dictionary_indices(1)
    step = Column(b"_step", INT64, UNCOMPRESSED, [data_page(1, bytes(8), 8)], 1)
    cols = [step]
    for i in range(columns):
        gz = zlib.compressobj(9, zlib.DEFLATED, 31)
        data = gz.compress(indices) + gz.flush()
        cols.append(Column(b"m%d" % i, DOUBLE, GZIP,
                           [dictionary, data_page(1, data, len(indices), RLE_DICTIONARY)], 1, dictionary=True))
    return parquet_file(cols, 1)
