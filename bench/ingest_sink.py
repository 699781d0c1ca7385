#!/usr/bin/python3
"""A fast stand-in for the ingest service, for throughput benchmarks.

The test fake (tests/fakes/fake_ingest.py) decodes every body and keeps every
row, which makes it the slowest part of a throughput run. This sink does only
what a benchmark needs, in its own process so that its CPU time is its own:

- reads each HTTP/1.1 request whole (keep-alive, Content-Length framing) and
  answers it at once, as the service would: /ingest/init registers the run
  (storage key "sk-<run_id>"), /ingest/batch and /ingest/bulk reply
  {"ok":true}, presign requests hand out a URL on the sink itself, and every
  other endpoint replies {"ok":true};
- checks the framing of every batch: a JSON object with run_id first,
  datapoints_tsv and its batch id, the histogram pair when present, the
  closing brace; a batch id seen before is acknowledged and not counted
  again, as the service drops a batch it has applied;
- counts the rows of each table by their escaped newlines.

A framing fault is answered with status 400 and counted; the driver fails the
run when any occurred. `GET /_sink/stats` returns the counts and the sink's
own CPU seconds (user + system) since it started.

    /usr/bin/python3 bench/ingest_sink.py --port-file F

writes its port to F once it listens on 127.0.0.1 and serves until SIGTERM;
`--batch-delay S` answers each batch S seconds late (a slow service).
From Python: `with IngestSink() as sink: ... sink.url, sink.stats()`.

bench/ingest_sink.cpp is the same sink natively (the `ingest_sink` target),
cheap enough per batch that a reporter keeping one batch in flight is what is
measured. IngestSink starts it when it is built (the path in VELMORA_SINK_BIN,
else bench/ingest_sink beside the other bench binaries of VELMORA_BIN's build
tree or of build/), else this one; `stats()["sink"]` names the one running.
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

_RUN_ID = re.compile(rb'"run_id":"([^"\\]*)"')


class _Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.batches = 0
        self.duplicates = 0
        self.datapoint_rows = 0
        self.histogram_rows = 0
        self.body_bytes = 0
        self.faults = []
        self.seen = set()

    def snapshot(self):
        t = os.times()
        with self.lock:
            return {"requests": self.requests, "batches": self.batches, "duplicates": self.duplicates,
                    "datapoint_rows": self.datapoint_rows, "histogram_rows": self.histogram_rows,
                    "body_bytes": self.body_bytes, "faults": self.faults[:10],
                    "cpu_seconds": t.user + t.system, "sink": "python"}


_HEX = frozenset(b"0123456789abcdef")


def _batch_id_at(body, at, member):
    """The 64 hex digits of the batch id member starting at `at`, or None."""
    start = at + len(member)
    digest = body[start:start + 64]
    if len(digest) != 64 or not _HEX.issuperset(digest) or body[start + 64:start + 65] != b'"':
        return None
    return digest


def _check_batch(body, stats):
    """None when the body is a well-formed batch, else the fault."""
    if not body.startswith(b'{"run_id":"') or not body.endswith(b"}"):
        return "not a batch object"
    # Inside an escaped text a quote always follows a backslash, so these
    # member boundaries cannot occur within the rows.
    dp = body.find(b',"datapoints_tsv":"')
    dp_id_member = b'","datapoints_batch_id":"ingest:datapoints_raw:'
    dp_end = body.find(dp_id_member, dp) if dp >= 0 else -1
    if dp < 0 or dp_end < 0:
        return "no datapoints_tsv with its batch id"
    key = _batch_id_at(body, dp_end, dp_id_member)
    if key is None:
        return "malformed datapoints batch id"
    hp = body.find(b',"histograms_tsv":"', dp_end)
    hp_end = -1
    if hp >= 0:
        hp_id_member = b'","histograms_batch_id":"ingest:histograms_raw:'
        hp_end = body.find(hp_id_member, hp)
        h_key = _batch_id_at(body, hp_end, hp_id_member) if hp_end >= 0 else None
        if h_key is None:
            return "histogram rows without their batch id"
        key += h_key
    with stats.lock:
        stats.batches += 1
        if key in stats.seen:
            stats.duplicates += 1
            return None
        stats.seen.add(key)
    # Each row ends with an escaped newline.
    rows = body.count(b"\\n", dp, dp_end)
    hist_rows = body.count(b"\\n", hp, hp_end) if hp >= 0 else 0
    with stats.lock:
        stats.datapoint_rows += rows
        stats.histogram_rows += hist_rows
    return None


def _reply(conn, status, payload, close=False):
    text = {200: "OK", 400: "Bad Request", 404: "Not Found"}.get(status, "OK")
    head = (f"HTTP/1.1 {status} {text}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(payload)}\r\n{'Connection: close' if close else 'Connection: keep-alive'}\r\n\r\n")
    conn.sendall(head.encode() + payload)


def _handle(method, path, body, port, stats, batch_delay=0.0):
    if path == "/_sink/stats":
        return 200, json.dumps(stats.snapshot()).encode()
    if path in ("/ingest/batch", "/ingest/bulk"):
        if batch_delay:
            time.sleep(batch_delay)  # a service that falls behind
        fault = _check_batch(body, stats)
        if fault:
            with stats.lock:
                stats.faults.append(f"{path}: {fault}")
            return 400, json.dumps({"error": fault}).encode()
        return 200, b'{"ok":true}'
    if path == "/ingest/init":
        m = _RUN_ID.search(body)
        run_id = m.group(1).decode() if m else "run"
        return 200, json.dumps({"ok": True, "generation": 1, "externalId": "ext-" + run_id,
                                "storageKey": "sk-" + run_id}).encode()
    if path == "/ingest/resume":
        return 404, b'{"error":"not found"}'
    if path.endswith("/presign"):
        return 200, json.dumps({"put_url": f"http://127.0.0.1:{port}/_upload/x?X-Sig=1",
                                "s3_key": "x"}).encode()
    return 200, b'{"ok":true}'


def _serve_connection(conn, port, stats, batch_delay=0.0):
    buf = bytearray()
    try:
        while True:
            # The head, then exactly Content-Length bytes of body.
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    return
                buf += chunk
            end = buf.index(b"\r\n\r\n")
            head = bytes(buf[:end]).decode("latin-1").split("\r\n")
            del buf[:end + 4]
            method, target, _ = head[0].split(" ", 2)
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
                elif name.strip().lower() == "transfer-encoding":
                    _reply(conn, 400, b'{"error":"chunked bodies are not expected"}', close=True)
                    return
            if len(buf) < length:
                body = bytearray(length)
                view = memoryview(body)
                have = len(buf)
                view[:have] = buf
                buf = bytearray()
                while have < length:
                    n = conn.recv_into(view[have:], length - have)
                    if n == 0:
                        return
                    have += n
                body = bytes(body)
            else:
                body = bytes(buf[:length])
                del buf[:length]
            with stats.lock:
                stats.requests += 1
                stats.body_bytes += length
            status, payload = _handle(method, target.split("?", 1)[0], body, port, stats, batch_delay)
            _reply(conn, status, payload)
    except (ConnectionError, OSError, ValueError):
        return
    finally:
        conn.close()


def serve(port_file, batch_delay=0.0):
    stats = _Stats()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    port = server.getsockname()[1]
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, port_file)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=_serve_connection, args=(conn, port, stats, batch_delay), daemon=True).start()


HERE = os.path.dirname(os.path.abspath(__file__))


def native_sink_binary():
    """The native sink's path when it is built, else None. A path named in
    VELMORA_SINK_BIN must exist: a benchmark asked for it is not quietly run
    against the slower sink."""
    named = os.environ.get("VELMORA_SINK_BIN")
    if named:
        if not os.access(named, os.X_OK):
            raise RuntimeError(f"VELMORA_SINK_BIN={named} is not an executable")
        return named
    build_dirs = [os.path.join(HERE, "..", "build")]
    if os.environ.get("VELMORA_BIN"):
        build_dirs.insert(0, os.path.dirname(os.environ["VELMORA_BIN"]))
    for build in build_dirs:
        path = os.path.join(build, "bench", "ingest_sink")
        if os.access(path, os.X_OK):
            return path
    return None


def sink_command(native=None):
    """The command line that starts a sink, before its options: the native
    sink when `native` is True, this file when False, and when None the
    native one if it is built."""
    binary = native_sink_binary() if native is not False else None
    if native and binary is None:
        raise RuntimeError("the native ingest sink is not built (the ingest_sink target)")
    return [binary] if binary else [sys.executable, os.path.abspath(__file__)]


def describe_sink(native=None):
    """Which sink IngestSink(native=native) runs, for a benchmark's environment line."""
    command = sink_command(native)
    if len(command) == 1:
        return f"{os.path.relpath(command[0])} (native)"
    return f"{os.path.relpath(command[1])} (Python)"


class IngestSink:
    """The sink in a process of its own (so that its CPU share is its own).
    With `batch_delay`, each batch is answered that many seconds late: a
    service that falls behind. `native` picks the sink as sink_command does."""

    def __init__(self, batch_delay=0.0, native=None):
        self.batch_delay = batch_delay
        self.native = native

    def __enter__(self):
        command = sink_command(self.native)
        self.kind = "native" if len(command) == 1 else "python"
        self._dir = tempfile.TemporaryDirectory()
        port_file = os.path.join(self._dir.name, "port")
        self.proc = subprocess.Popen(command + ["--port-file", port_file, "--batch-delay", str(self.batch_delay)])
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("ingest sink did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = f"http://127.0.0.1:{self.port}"
        return self

    def stats(self):
        with urllib.request.urlopen(self.url + "/_sink/stats", timeout=10) as r:
            return json.loads(r.read())

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()
        self._dir.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--batch-delay", type=float, default=0.0, help="seconds before each batch is answered")
    args = ap.parse_args()
    serve(args.port_file, args.batch_delay)


if __name__ == "__main__":
    main()
