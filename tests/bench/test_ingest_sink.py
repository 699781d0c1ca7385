"""The native ingest sink answers as the Python one does: the same requests,
sent byte for byte to each over raw sockets (so that malformed framing,
pipelined requests and bodies arriving in pieces can be sent too), must get
the same replies and leave the same counts."""
import json
import os
import socket
import sys
import time

import pytest

import velmora_proc
from fake_ingest import batch_id

sys.path.insert(0, os.path.join(velmora_proc.SOURCE_DIR, "bench"))
from ingest_sink import IngestSink, native_sink_binary  # noqa: E402

HIST_ID_MEMBER = "histograms_batch_id"


def batch(tsv, hist_tsv=None, key="sk-r1", run_id="r1"):
    body = {"run_id": run_id, "generation": 1, "datapoints_tsv": tsv,
            "datapoints_batch_id": batch_id(key, "datapoints_raw", tsv)}
    if hist_tsv is not None:
        body["histograms_tsv"] = hist_tsv
        body[HIST_ID_MEMBER] = batch_id(key, "histograms_raw", hist_tsv)
    return json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()


def post(path, body, extra_headers=""):
    return (f"POST {path} HTTP/1.1\r\nHost: sink\r\nContent-Type: application/json\r\n{extra_headers}"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


ROWS = "sk-r1\tloss\t1\t0.500000\t1.000\nsk-r1\tacc\t1\t0.900000\t1.000\nsk-r1\tlr\t1\t0.001000\t1.000\n"
GOOD = batch(ROWS)
WITH_HISTOGRAMS = batch("sk-r1\tloss\t2\t0.400000\t2.000\n", "sk-r1\th\t2\t[1,2]\t[0,1,2]\nsk-r1\th\t3\t[3]\t[0,1]\n")
# A literal backslash before an n in a value: counted as the escaped newline
# it looks like by both, since a row count only has to match the reporter's.
BACKSLASH_N = batch("sk-r1\tpath\t1\tC:\\new\t1.000\n")
SHORT_ID = GOOD[:-3] + b'"}'
UPPERCASE_ID = GOOD.replace(b"datapoints_raw:", b"datapoints_raw:A")[:-3] + b'"}'

# Requests sent on one connection in turn, each answered before the next.
ONE_BY_ONE = [
    post("/ingest/init", b'{"run_id":"r1","project":"p","name":"n"}'),
    post("/ingest/init", b'{"project":"p"}'),
    post("/ingest/init", '{"run_id":"r\U0001f600\x01"}'.encode()),
    post("/ingest/init", '{"run_id":"r\\u0001","x":{"run_id":"caf\u00e9\tz"}}'.encode()),
    post("/ingest/batch", GOOD),
    post("/ingest/batch", GOOD),  # the same batch id: acknowledged, not counted
    post("/ingest/bulk", WITH_HISTOGRAMS),
    post("/ingest/batch?attempt=2", BACKSLASH_N),
    post("/ingest/batch", b"[]"),
    post("/ingest/batch", b'{"run_id":"r1","generation":1}'),
    post("/ingest/batch", SHORT_ID),
    post("/ingest/batch", UPPERCASE_ID),
    post("/ingest/bulk", GOOD[:-1] + b',"histograms_tsv":"x\\n"}'),
    post("/ingest/bulk", GOOD[:-1] + b',"histograms_tsv":"x\\n","histograms_batch_id":"ingest:histograms_raw:12"}'),
    post("/ingest/resume", b'{"run_id":"r1"}'),
    post("/ingest/media/presign", b'{"storage_key":"k","media_type":"image"}'),
    post("/ingest/finish", b'{"run_id":"r1"}'),
    b"GET /_sink/other HTTP/1.1\r\nHost: sink\r\n\r\n",
    b"PUT /_upload/x?X-Sig=1 HTTP/1.1\r\ncontent-length :  4\r\n\r\nabcd",
]


def read_reply(conn, buf):
    """One reply (head and Content-Length body) from `conn`, or None once the
    sink has closed the connection; `buf` holds what was read beyond it."""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:end])
    length = int(next(line.split(b":", 1)[1] for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")))
    while len(buf) < end + length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    reply = bytes(buf[:end + length])
    del buf[:end + length]
    return reply


def connect(sink):
    conn = socket.create_connection(("127.0.0.1", sink.port), timeout=10)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def conversation(sink):
    """Every reply the sink gives to the same scripted requests, with its own
    port taken out (a presigned URL points at the sink itself)."""
    replies = []
    with connect(sink) as conn:
        buf = bytearray()
        for request in ONE_BY_ONE:
            conn.sendall(request)
            replies.append(read_reply(conn, buf))
        # Pipelined: two requests in one send, answered in order.
        conn.sendall(post("/ingest/batch", GOOD) + post("/ingest/init", b'{"run_id":"r2"}'))
        replies += [read_reply(conn, buf), read_reply(conn, buf)]
        # A large body arriving in pieces, its head apart from it.
        big = batch("".join(f"sk-r1\tm\t{i}\t{i}.000000\t1.000\n" for i in range(20000)))
        whole = post("/ingest/batch", big)
        for at in range(0, len(whole), 70001):
            conn.sendall(whole[at:at + 70001])
            time.sleep(0.002)
        replies.append(read_reply(conn, buf))
    for request in (post("/ingest/batch", GOOD, "Transfer-Encoding: chunked\r\n"),  # refused, then closed
                    b"BROKEN\r\n\r\n",  # no target: closed unanswered
                    b"POST /ingest/batch HTTP/1.1\r\nContent-Length: ten\r\n\r\n",
                    post("/ingest/init", b'{"run_id":"\xff"}'),  # not UTF-8: closed unanswered
                    post("/ingest/batch", b"{}")[:-1]):  # the peer leaves mid-body
        with connect(sink) as conn:
            conn.sendall(request)
            if request.endswith(b"{"):
                conn.shutdown(socket.SHUT_WR)
            buf = bytearray()
            replies.append(read_reply(conn, buf))
            replies.append(read_reply(conn, buf))  # None: the sink closed the connection
    with connect(sink) as conn:
        conn.sendall(b"GET /_sink/stats HTTP/1.1\r\nHost: sink\r\n\r\n")
        stats_reply = read_reply(conn, bytearray())
    port = str(sink.port).encode()
    return [r.replace(port, b"PORT") if r else r for r in replies], stats_reply


def stats_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    return json.loads(body)


def test_native_sink_answers_as_the_python_one():
    if native_sink_binary() is None:
        pytest.skip("the native ingest sink is not built (the ingest_sink target)")
    with IngestSink(native=False) as python, IngestSink(native=True) as native:
        assert (python.kind, native.kind) == ("python", "native")
        expected, expected_stats = conversation(python)
        got, got_stats = conversation(native)
    for request, want, have in zip(ONE_BY_ONE + [b"pipelined"] * 2 + [b"in pieces"] + [b"closing"] * 10,
                                   expected, got):
        assert have == want, request[:200]
    assert len(got) == len(expected)

    want, have = stats_of(expected_stats), stats_of(got_stats)
    assert (want.pop("sink"), have.pop("sink")) == ("python", "native")
    assert isinstance(have.pop("cpu_seconds"), float) and isinstance(want.pop("cpu_seconds"), float)
    assert have == want
    # What the scripted requests amount to, so that a fault common to both
    # sinks shows too: 3 + 1 + 2 + 20000 rows, two duplicates, six faults.
    assert have["datapoint_rows"] == 20006 and have["histogram_rows"] == 2
    assert have["duplicates"] == 2 and have["batches"] == 6 and len(have["faults"]) == 6
