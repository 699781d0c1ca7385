#!/usr/bin/python3
"""A local fake of the platform's Convex backend, for tests and benchmarks.

Standard library only (the WebSocket framing is done here). It binds
127.0.0.1 on a free port and serves:
    GET  /v1/client-config      {"convex_url": ...} (Bearer key recorded)
    GET  /api/<version>/sync    the sync WebSocket: Connect, ModifyQuerySet
                                in; Transition and Ping out
    POST /api/query             one-shot queries
with the two query functions runs:listMineForAgent {apiKey, limit} and
runs:getForAgent {apiKey, externalId} over the runs it holds.

In pytest (tests/fakes is on sys.path):

    from fake_convex import FakeConvex

    with FakeConvex() as fake:
        env = {"VELMORA_HOST": fake.url, "VELMORA_API_KEY": "k"}
        fake.set_runs([run_record("r1"), ...])   # pushes a Transition to every subscriber
        fake.update_run("r1", currentStep=5.0)    # the same for one run
        fake.remove_run("r1")
        fake.fail_query("runs:listMineForAgent", "boom", data=None)  # error results from now on
        fake.drop_connections()                   # closes every WebSocket
        fake.refuse_upgrades(2)                   # the next 2 upgrades get 503
        fake.silent = True                        # answers nothing, sends no Ping
        fake.client_config = {"status": 503} / {"body": {...}}
        fake.messages                             # [(connection no, message dict)] received
        fake.queries(udf)                         # the args of every Add of that function
        fake.http_requests                        # [(method, path, headers dict, body)], upgrades aside
        fake.upgrades                             # WebSocket upgrade requests, refused ones included
        fake.conns[0].sent_bytes, .sending        # what a connection's socket took; a send waiting on it
        fake.wait_for(lambda: ..., timeout=5)

As a process (benchmarks): fake_convex.py --port-file F [--runs N --change-every S]
serves N generated runs and changes one of them every S seconds.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import time

_WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
LIST = "runs:listMineForAgent"
GET = "runs:getForAgent"
_SEND_PIECE = 64 * 1024


def encode_u64(n):
    return base64.b64encode(struct.pack("<Q", n)).decode()


def convex_integer(n):
    return {"$integer": base64.b64encode(struct.pack("<q", n)).decode()}


def _floats(value):
    """Every plain number as a float, as the Convex value encoding sends it."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return float(value)
    if isinstance(value, list):
        return [_floats(v) for v in value]
    if isinstance(value, dict):
        if len(value) == 1 and next(iter(value)).startswith("$"):
            return value
        return {k: _floats(v) for k, v in value.items()}
    return value


def run_record(external_id, **fields):
    """A running, healthy run record; fields override members."""
    now = int(time.time() * 1000)
    rec = {
        "externalId": external_id, "name": "run " + external_id, "stop": None,
        "reporterLiveness": "fresh", "pythonLiveness": "fresh", "currentStep": 0,
        "startedAt": now - 60000, "updatedAt": now, "lastDataAt": now,
        "projectId": "p1", "projectName": "proj", "tags": None, "notes": None,
        "userName": "u", "parentRunId": None, "forkStep": None,
        "warningCount": 0, "warnings": [],
    }
    rec.update(fields)
    return rec


class _Conn:
    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.lock = threading.Lock()
        self.queries = {}        # queryId -> (udf, args)
        self.sent = {}           # queryId -> last result sent
        self.query_set = 0
        self.ts = 0
        self.closed = False
        self.sent_bytes = 0      # bytes the socket has taken from send_text
        self.sending = False     # a send_text waits for the socket to take its bytes

    def send_text(self, text):
        data = text.encode()
        head = bytes([0x81])
        n = len(data)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            if self.closed:
                return
            self.sending = True
            frame = memoryview(head + data)
            try:
                # In pieces, so that what the socket has taken shows while
                # a long message waits for a reader that holds back.
                for at in range(0, len(frame), _SEND_PIECE):
                    piece = frame[at:at + _SEND_PIECE]
                    self.sock.sendall(piece)
                    self.sent_bytes += len(piece)
            except OSError:
                self.closed = True
            finally:
                self.sending = False

    def close(self):
        with self.lock:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class FakeConvex:
    def __init__(self, host="127.0.0.1", port=0, ping_interval=15.0, tls=None):
        self._lock = threading.RLock()
        self.runs = {}
        self.messages = []
        self.http_requests = []
        self.failures = {}          # udf -> (message, data)
        self.client_config = {}
        self.silent = False
        self.refuse = 0
        self.upgrades = 0
        self.ping_interval = ping_interval
        self.ts = 1
        self.conns = []
        self._next_conn = 0
        fake = self

        class Handler(_Handler):
            pass
        Handler.fake = fake
        self.server = _Server((host, port), Handler)
        self.server.tls = tls
        self.port = self.server.server_address[1]
        # Over TLS (an ssl.SSLContext of the server's side), by the name its
        # certificate is for.
        self.url = ("https://localhost:%d" if tls else "http://127.0.0.1:%d") % self.port
        self.convex_url = self.url
        self._thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        self._stop = threading.Event()
        self._pinger = threading.Thread(target=self._ping_loop, daemon=True)
        self._pinger.start()

    # -- life --
    def stop(self):
        self._stop.set()
        self.drop_connections()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def wait_for(self, cond, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if cond():
                return True
            time.sleep(0.02)
        raise AssertionError("condition not met in %ss" % timeout)

    # -- scripting --
    def set_runs(self, runs):
        with self._lock:
            self.runs = {r["externalId"]: r for r in runs}
        self._push()

    def update_run(self, external_id, **fields):
        with self._lock:
            self.runs[external_id] = dict(self.runs[external_id], **fields)
        self._push()

    def remove_run(self, external_id):
        with self._lock:
            self.runs.pop(external_id, None)
        self._push()

    def fail_query(self, udf, message, data=None):
        with self._lock:
            self.failures[udf] = (message, data)
        self._push()

    def drop_connections(self):
        with self._lock:
            conns, self.conns = self.conns, []
        for c in conns:
            c.close()

    def refuse_upgrades(self, n):
        with self._lock:
            self.refuse = n

    def connections(self):
        with self._lock:
            return len(self.conns)

    def queries(self, udf):
        out = []
        for _, m in list(self.messages):
            if m.get("type") == "ModifyQuerySet":
                for mod in m.get("modifications", []):
                    if mod.get("type") == "Add" and mod.get("udfPath") == udf:
                        out.append(mod.get("args"))
        return out

    # -- queries --
    def evaluate(self, udf, args):
        """("value", v) or ("error", message, data)."""
        with self._lock:
            if udf in self.failures:
                msg, data = self.failures[udf]
                return ("error", msg, data)
            a = args[0] if args else {}
            if udf == LIST:
                limit = int(a.get("limit", 500))
                return ("value", _floats(list(self.runs.values())[:limit]))
            if udf == GET:
                run = self.runs.get(a.get("externalId"))
                return ("value", _floats(run) if run is not None else None)
            return ("error", "Could not find public function for '%s'" % udf, None)

    def _modification(self, qid, result):
        if result[0] == "value":
            return {"type": "QueryUpdated", "queryId": qid, "value": result[1], "logLines": [], "journal": None}
        mod = {"type": "QueryFailed", "queryId": qid, "errorMessage": result[1], "logLines": [], "journal": None}
        if result[2] is not None:
            mod["errorData"] = result[2]
        return mod

    def _transition(self, conn, mods, new_query_set=None):
        with self._lock:
            self.ts += 1
            ts = self.ts
        start = {"querySet": conn.query_set, "ts": encode_u64(conn.ts), "identity": 0}
        if new_query_set is not None:
            conn.query_set = new_query_set
        conn.ts = ts
        end = {"querySet": conn.query_set, "ts": encode_u64(conn.ts), "identity": 0}
        conn.send_text(json.dumps({"type": "Transition", "startVersion": start, "endVersion": end,
                                   "modifications": mods}))

    def _push(self):
        if self.silent:
            return
        with self._lock:
            conns = list(self.conns)
        for c in conns:
            mods = []
            for qid, (udf, args) in list(c.queries.items()):
                result = self.evaluate(udf, args)
                if c.sent.get(qid) != result:
                    c.sent[qid] = result
                    mods.append(self._modification(qid, result))
            if mods:
                self._transition(c, mods)

    def _ping_loop(self):
        while not self._stop.wait(self.ping_interval):
            if self.silent:
                continue
            with self._lock:
                conns = list(self.conns)
            for c in conns:
                c.send_text('{"type":"Ping"}')

    # -- WebSocket side --
    def on_message(self, conn, msg):
        with self._lock:
            self.messages.append((conn.number, msg))
        if self.silent:
            return
        if msg.get("type") == "ModifyQuerySet":
            mods = []
            for mod in msg.get("modifications", []):
                if mod.get("type") == "Add":
                    qid = mod["queryId"]
                    conn.queries[qid] = (mod["udfPath"], mod.get("args", []))
                    result = self.evaluate(mod["udfPath"], mod.get("args", []))
                    conn.sent[qid] = result
                    mods.append(self._modification(qid, result))
                elif mod.get("type") == "Remove":
                    conn.queries.pop(mod["queryId"], None)
                    conn.sent.pop(mod["queryId"], None)
            self._transition(conn, mods, new_query_set=msg.get("newVersion", conn.query_set))

    def new_conn(self, sock):
        with self._lock:
            self._next_conn += 1
            c = _Conn(self._next_conn, sock)
            self.conns.append(c)
            return c

    def forget_conn(self, c):
        with self._lock:
            if c in self.conns:
                self.conns.remove(c)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            # The handshake runs in the connection's own thread, at its
            # first read, so a client that refuses it holds up no other.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if not self.tls:
            super().handle_error(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _reply(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        fake = self.fake
        if self.path.startswith("/api/") and self.path.endswith("/sync") and \
                self.headers.get("Upgrade", "").lower() == "websocket":
            self._websocket()  # counted in fake.upgrades
            return
        with fake._lock:
            fake.http_requests.append(("GET", self.path, dict(self.headers.items()), b""))
        if self.path == "/v1/client-config":
            cfg = fake.client_config
            status = cfg.get("status", 200)
            if "body" in cfg:
                self._reply(status, cfg["body"])
            elif status != 200:
                self._reply(status, {"error": "scripted"})
            else:
                self._reply(200, {"convex_url": fake.convex_url, "other": 1})
            return
        self._reply(404, {"error": "not found"})

    def do_POST(self):
        fake = self.fake
        body = self._body()
        with fake._lock:
            fake.http_requests.append(("POST", self.path, dict(self.headers.items()), body))
        if self.path == "/api/query":
            req = json.loads(body or b"{}")
            result = fake.evaluate(req.get("path"), req.get("args", []))
            if result[0] == "value":
                self._reply(200, {"status": "success", "value": result[1], "logLines": []})
            else:
                out = {"status": "error", "errorMessage": result[1], "logLines": []}
                if result[2] is not None:
                    out["errorData"] = result[2]
                self._reply(560, out)
            return
        self._reply(404, {"error": "not found"})

    def _websocket(self):
        fake = self.fake
        with fake._lock:
            fake.upgrades += 1
            refuse = fake.refuse > 0
            if refuse:
                fake.refuse -= 1
        if refuse:
            self._reply(503, {"error": "refused"})
            return
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + _WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        conn = fake.new_conn(self.connection)
        try:
            self._frames(conn)
        finally:
            fake.forget_conn(conn)
            conn.close()
            self.close_connection = True

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _frames(self, conn):
        message = b""
        while True:
            try:
                b0, b1 = self._read(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", self._read(8))[0]
                mask = self._read(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(x ^ mask[i % 4] for i, x in enumerate(self._read(n)))
            except (EOFError, OSError, ValueError):
                return
            opcode = b0 & 0x0F
            if opcode == 0x8:
                return
            if opcode == 0x9:  # ping
                with conn.lock:
                    try:
                        conn.sock.sendall(bytes([0x8A, len(payload)]) + payload)
                    except OSError:
                        return
                continue
            if opcode in (0x1, 0x0, 0x2):
                message += payload
                if b0 & 0x80:
                    try:
                        msg = json.loads(message)
                    except ValueError:
                        msg = {"type": "<bad json>"}
                    message = b""
                    self.fake.on_message(conn, msg)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--runs", type=int, default=0)
    p.add_argument("--change-every", type=float, default=0)
    a = p.parse_args(argv)
    fake = FakeConvex()
    fake.set_runs([run_record("run%04d" % i, currentStep=i) for i in range(a.runs)])
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(fake.port))
    os.replace(tmp, a.port_file)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    i = 0
    while not stop.wait(a.change_every or 3600):
        if a.runs:
            rid = "run%04d" % (i % a.runs)
            now = int(time.time() * 1000)
            fake.update_run(rid, currentStep=i, updatedAt=now, lastDataAt=now)
            i += 1
    fake.stop()


if __name__ == "__main__":
    sys.exit(main())
