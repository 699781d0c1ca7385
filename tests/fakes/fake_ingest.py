#!/usr/bin/python3
"""A local fake of the platform's ingest service, for tests and benchmarks.

Standard library only. It binds 127.0.0.1 on a free port, answers every
ingest endpoint with a valid reply, records every request, and can be
scripted to fail, delay or pause.

In pytest (tests/fakes is on sys.path):

    from fake_ingest import FakeIngest

    with FakeIngest() as fake:                 # or fake = FakeIngest(); ...; fake.stop()
        run_velmora(env={"VELMORA_HOST": fake.url})    # its base URL is the fake
        fake.requests                          # [Request(method, path, query, headers, body, json, conn)]
        fake.requests_to("/ingest/batch")      # the same, filtered by path
        fake.script("/ingest/batch", 503, 503, 200)   # then back to normal
        fake.script("POST /ingest/init", {"status": 500, "body": "boom"})
        fake.script("/ingest/write-status", {"status": 503, "retry_after": "5"})
        fake.script("/ingest/batch", {"apply": True, "status": 500})  # applied, then failed
        fake.script("/ingest/stop", {"delay": 2.0})                   # answers late
        fake.script("/ingest/bulk", {"hold": True})  # applied, then no reply while the client lives
        fake.held                              # the held requests, each already applied
        fake.script("/ingest/config", {"close": True})                # drops the connection
        fake.script("PUT /_upload", 503, 200)                          # presigned PUTs
        fake.datapoints / fake.histograms      # rows applied from batches, each a list of TSV fields
        fake.applied_batch_ids                 # batch ids applied once each (dedup)
        fake.uploads                           # {s3_key: Upload(bytes, content_type)}
        fake.runs                              # {run_id: {"storage_key", "generation", "init": body}}
        fake.add_run("r1", storage_key="sk", generation=3)   # a run the service already knows
        fake.keep_generation = True            # a re-init hands back the run's current generation

A script step is a status code or a dict with any of:
    status       reply status (None: the normal reply)
    body         reply body (str, bytes, or a JSON value); default: normal body
                 for 2xx, {"error": "scripted <status>"} otherwise
    headers      extra reply headers {name: value}
    retry_after  shorthand for the Retry-After header
    delay        seconds to wait before replying (the request is recorded first)
    gate         a name: the reply waits until fake.open_gate(name) (or the fake stops)
    apply        run the normal handler (its effects happen) before the scripted reply
    hold         run the normal handler; when it succeeded, add the request to
                 fake.held and keep the reply back until the step's gate opens:
                 it is never sent when the client closes the connection first
                 (a kill) or the fake stops; a refused request gets its error
    close        close the connection without any reply
Steps apply to the next requests of that endpoint in order; when they run
out the endpoint answers normally again. An endpoint is "METHOD /path" or
just "/path" (any method); "PUT /_upload" covers every presigned upload.

As a process, for C++ tests, shell scripts and benchmarks:

    /usr/bin/python3 tests/fakes/fake_ingest.py --port-file F [--control] [--count-only]

writes its port to F once it listens and serves until SIGTERM or SIGINT.
With --control it also answers:
    GET  /_fake/requests            the recorded requests as JSON
                                    (headers as [name, value] pairs, body as
                                    text, "body_b64" when it is not UTF-8)
    GET  /_fake/state               runs, applied batch ids, rows, uploads
                                    (size, sha256, content type), stops,
                                    snapshots, configs, heartbeats, and the
                                    paths of the held requests ("held")
    GET  /_fake/upload?key=K        the bytes of one upload
    POST /_fake/script              {"endpoint": E, "steps": [...]} as above
    POST /_fake/run                 {"run_id", "storage_key", "generation"}
    POST /_fake/keys                {"valid": [keys]}: only these API keys
                                    pass /ingest/verify-key (null: any key)
    POST /_fake/reset               forgets requests, scripts and data

Behaviour of the endpoints:
- /ingest/verify-key: {"ok":true,"orgName":"Test Org","orgId":"org_test"};
  401 when valid keys are set and the Bearer key is not among them.
- /ingest/init: registers the run (generation 1, +1 on each re-init unless
  keep_generation is set; storage key "sk-<run_id>" unless add_run set one);
  replies ok.
- GET /ingest/resume?run_id=R: 404 for an unknown run, else
  {"runId","generation","storageKey","config"}, plus "metricNames" when
  add_run named some.
- /ingest/batch and /ingest/bulk: the batch ids are recomputed from the
  run's storage key (400 when they do not match); a batch id already applied
  is acknowledged but not applied again. Replies {"ok":true}. With
  --count-only (count_only=True) batch lines are counted in
  "counted_lines" and no rows are kept.
- A request to a path in `digested_paths` (a set, empty by default) is
  read a piece at a time and kept as the JSON {"sha256", "size", "head"}
  (its first 256 bytes as text) in place of its body: bodies of tens of
  MiB are then neither held nor parsed.
- presign endpoints hand out http://127.0.0.1:PORT/_upload/<s3_key>?X-Sig=...
  URLs served by the fake itself; a PUT with a wrong signature gets 403.
- /ingest/media/register replies with the five x-velmora- timing headers.
- /ingest/run/cleanup: {"deleted": true} when the run is known; the run
  is forgotten, and when a ClickHouse fake is linked (`fake.clickhouse =
  FakeClickHouse(...)`) its rows of the run (by storage key or run id) are
  removed there too, as the service's cleanup deletes them.
- /ingest/write-status, /ingest/config, /ingest/snapshot, /ingest/stop,
  /ingest/heartbeat, /ingest/log/register, /ingest/diff/register: {"ok":true}.
"""

import argparse
import base64
import hashlib
import http.server
import itertools
import json
import re
import secrets
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from fake_serve import LocalFake, serve_until_stopped  # noqa: E402


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: list  # [(name, value)] in the order received
    body: bytes
    conn: int  # connection number: equal numbers mean a reused connection
    at: float = field(default_factory=time.time)

    @property
    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"), object_pairs_hook=_ordered)
        except (UnicodeDecodeError, ValueError):
            return None

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [n for n, _ in self.headers]

    def to_json(self):
        out = {"method": self.method, "path": self.path, "query": self.query,
               "headers": [[n, v] for n, v in self.headers], "conn": self.conn, "at": self.at}
        try:
            out["body"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            out["body"] = None
            out["body_b64"] = base64.b64encode(self.body).decode("ascii")
        return out


@dataclass
class Upload:
    data: bytes
    content_type: str


def _ordered(pairs):
    # Keep member order and duplicates visible as the last value, like most parsers.
    return dict(pairs)


def batch_id(key, table, payload):
    """The ingest batch id, computed independently of the client."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    h = hashlib.sha256(key.encode("utf-8") + b"\0" + table.encode("utf-8") + b"\0" + payload)
    return "ingest:%s:%s" % (table, h.hexdigest())


# The texts of converted W&B history: the shortest value text that reads back
# as the same double, the time in seconds with three decimals, histogram
# edges in plain decimal notation.
_VALUE_TEXT = re.compile(r"(nan|-?inf|-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?|-?[1-9](\.[0-9]*[1-9])?e-?[1-9][0-9]*)\Z")
_TIME_TEXT = re.compile(r"-?[0-9]+\.[0-9]{3}\Z")
_EDGES_TEXT = re.compile(r"\[((NaN|-?inf|-?[0-9]+(\.[0-9]+)?)(,(NaN|-?inf|-?[0-9]+(\.[0-9]+)?))*)?\]\Z")
_COUNTS_TEXT = re.compile(r"\[([0-9]+(,[0-9]+)*)?\]\Z")


def _significant(text):
    """The significant digits of a decimal text."""
    return text.lstrip("-").split("e")[0].replace(".", "").strip("0")


def history_text_fault(table, tsv):
    """The first line of converted history whose texts are not the
    converter's, as "line N: why"; None when all are."""
    for n, line in enumerate(tsv.split("\n")[:-1], 1):
        f = line.split("\t")
        if table == "datapoints_raw":
            ok = len(f) == 5 and f[2].isdigit() and _VALUE_TEXT.match(f[3]) and _TIME_TEXT.match(f[4])
            if ok and f[3][-1].isdigit():
                # No digit more than needed; an integer past 2^53 is written
                # with the exact digits of its double.
                ok = _significant(f[3]) == _significant(repr(float(f[3]))) or f[3].lstrip("-") == str(abs(int(float(f[3]))))
        else:
            ok = len(f) == 6 and f[2].isdigit() and _EDGES_TEXT.match(f[3]) and _COUNTS_TEXT.match(f[4]) \
                and _TIME_TEXT.match(f[5])
        if not ok:
            return "line %d: %r" % (n, line)
    return None


class _Reply:
    def __init__(self, status=200, body=None, headers=None):
        self.status = status
        self.body = body if body is not None else {"ok": True}
        self.headers = dict(headers or {})


class FakeIngest(LocalFake):
    def __init__(self, host="127.0.0.1", port=0, control=True, count_only=False, keep_generation=False):
        self._lock = threading.RLock()
        # The service's contract lets a re-registration keep the generation.
        self.keep_generation = keep_generation
        # A FakeClickHouse whose rows a run cleanup removes, when set.
        self.clickhouse = None
        self.control = control
        self.count_only = count_only
        self.check_history_texts = False  # batches must hold converted W&B history
        self.digested_paths = set()
        self.reset()
        self._serve(type("Handler", (_Handler,), {"fake": self}), host, port)

    def reset(self):
        with self._lock:
            self.requests = []
            self.held = []
            self._scripts = {}
            self._gates = {}
            self.runs = {}
            self.applied_batch_ids = []
            self.datapoints = []
            self.histograms = []
            self.bulk_loads = []
            self.uploads = {}
            self._upload_sigs = {}
            self.stops = []
            self.snapshots = []
            self.configs = []
            self.heartbeats = []
            self.registered = []  # log/diff/media registrations
            self.counted_lines = 0  # batch lines, with count_only
            self.valid_keys = None
            self._upload_counter = itertools.count(1)

    # -- scripting and state ----------------------------------------------
    def script(self, endpoint, *steps):
        """Queues reply steps for an endpoint (see the module text)."""
        with self._lock:
            self._scripts.setdefault(endpoint, []).extend(
                s if isinstance(s, dict) else {"status": int(s)} for s in steps)

    def _gate(self, name):
        with self._lock:
            return self._gates.setdefault(name, threading.Event())

    def open_gate(self, name):
        """Lets the replies held at the gate `name` go, and those that come later."""
        self._gate(name).set()

    def clear_scripts(self):
        """Drops the reply steps still queued: the service is healthy again."""
        with self._lock:
            self._scripts.clear()

    def add_run(self, run_id, storage_key=None, generation=1, config=None, metric_names=None):
        with self._lock:
            self.runs[run_id] = {"storage_key": storage_key or "sk-" + run_id,
                                 "generation": generation, "init": None, "config": config,
                                 "metric_names": metric_names}

    def set_valid_keys(self, keys):
        with self._lock:
            self.valid_keys = None if keys is None else set(keys)

    def requests_to(self, path, method=None):
        with self._lock:
            return [r for r in self.requests
                    if r.path == path and (method is None or r.method == method)]

    def state(self):
        with self._lock:
            return {
                "runs": self.runs,
                "applied_batch_ids": list(self.applied_batch_ids),
                "datapoints": list(self.datapoints),
                "histograms": list(self.histograms),
                "bulk_loads": list(self.bulk_loads),
                "uploads": {k: {"size": len(u.data), "sha256": hashlib.sha256(u.data).hexdigest(),
                                "content_type": u.content_type} for k, u in self.uploads.items()},
                "stops": list(self.stops),
                "snapshots": list(self.snapshots),
                "configs": list(self.configs),
                "heartbeats": list(self.heartbeats),
                "registered": list(self.registered),
                "counted_lines": self.counted_lines,
                "held": [r.path for r in self.held],
            }

    def _next_step(self, method, path):
        with self._lock:
            keys = ["%s %s" % (method, path), path]
            if path.startswith("/_upload/"):
                keys += ["%s /_upload" % method, "/_upload"]
            for k in keys:
                steps = self._scripts.get(k)
                if steps:
                    return steps.pop(0)
            return None

    # -- endpoint handlers: (request) -> _Reply ------------------------------
    def _presigned(self, kind_path):
        key = "%s/%d-%s" % (kind_path, next(self._upload_counter), secrets.token_hex(4))
        sig = secrets.token_hex(16)
        self._upload_sigs[key] = sig
        return {"put_url": "%s/_upload/%s?X-Sig=%s" % (self.url, key, sig), "s3_key": key}

    def _storage_key(self, run_id):
        run = self.runs.get(run_id)
        return run["storage_key"] if run else None

    def handle(self, req):
        p, body = req.path, req.json
        if req.method == "PUT" and p.startswith("/_upload/"):
            key = urllib.parse.unquote(p[len("/_upload/"):])
            if self._upload_sigs.get(key) != req.query.get("X-Sig"):
                return _Reply(403, {"error": "bad signature"})
            self.uploads[key] = Upload(req.body, req.header("Content-Type") or "")
            return _Reply(200, b"")
        if req.method == "GET" and p == "/ingest/resume":
            run = self.runs.get(req.query.get("run_id", ""))
            if run is None:
                return _Reply(404, {"error": "run not found"})
            reply = {"runId": req.query["run_id"], "generation": run["generation"],
                     "storageKey": run["storage_key"], "config": run.get("config")}
            if run.get("metric_names") is not None:
                reply["metricNames"] = run["metric_names"]
            return _Reply(200, reply)
        if req.method != "POST":
            return _Reply(405, {"error": "method not allowed"})
        if p == "/ingest/verify-key":
            auth = req.header("Authorization") or ""
            key = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
            if self.valid_keys is not None and key not in self.valid_keys:
                return _Reply(401, {"error": "invalid key"})
            return _Reply(200, {"ok": True, "orgName": "Test Org", "orgId": "org_test"})
        if not isinstance(body, dict):
            return _Reply(400, {"error": "body is not a JSON object"})
        if p == "/ingest/init":
            run_id = body.get("run_id")
            if not all(isinstance(body.get(k), str) for k in ("run_id", "project", "name")):
                return _Reply(400, {"error": "run_id, project and name are required"})
            run = self.runs.get(run_id)
            if run is None:
                self.add_run(run_id)
                run = self.runs[run_id]
            elif run["init"] is not None and not self.keep_generation:
                run["generation"] += 1
            run["init"] = body
            if "config" in body:
                run["config"] = body["config"]
            return _Reply(200, {"ok": True, "generation": run["generation"],
                                "externalId": "ext-" + run_id, "storageKey": run["storage_key"]})
        if p == "/ingest/batch":
            return self._batch(body)
        if p == "/ingest/bulk":
            bid = body.get("batch_id")
            if bid not in self.applied_batch_ids:
                self.applied_batch_ids.append(bid)
                self.bulk_loads.append(body)
            return _Reply(200, {"ok": True})
        if p in ("/ingest/file/presign", "/ingest/media/presign", "/ingest/bulk/presign"):
            kind = body.get("file_kind") or body.get("media_type") or body.get("table") or "object"
            return _Reply(200, self._presigned("%s/%s" % (body.get("storage_key", "nokey"), kind)))
        if p in ("/ingest/log/register", "/ingest/diff/register"):
            self.registered.append((p, body))
            return _Reply(200, {"ok": True})
        if p == "/ingest/media/register":
            self.registered.append((p, body))
            return _Reply(200, {"ok": True}, {
                "x-velmora-register-worker-total-ms": "12",
                "x-velmora-register-worker-presign-ms": "3",
                "x-velmora-register-worker-convex-forward-ms": "7",
                "x-velmora-convex-handler-ms": "5",
                "x-velmora-convex-mutation-ms": "2"})
        if p == "/ingest/stop":
            self.stops.append(body)
            return _Reply(200, {"ok": True})
        if p == "/ingest/snapshot":
            self.snapshots.append(body)
            return _Reply(200, {"ok": True})
        if p == "/ingest/config":
            self.configs.append(body)
            return _Reply(200, {"ok": True})
        if p == "/ingest/heartbeat":
            self.heartbeats.append(body)
            return _Reply(200, {"ok": True})
        if p == "/ingest/write-status":
            return _Reply(200, {"ok": True, "paused": False})
        if p == "/ingest/run/cleanup":
            run_id = body.get("run_id")
            run = self.runs.pop(run_id, None)
            self._remove_clickhouse_rows({run_id, run["storage_key"] if run else "sk-%s" % run_id})
            return _Reply(200, {"deleted": run is not None})
        return _Reply(404, {"error": "no such endpoint"})

    def _remove_clickhouse_rows(self, run_ids):
        if self.clickhouse is not None:
            self.clickhouse.remove_runs(run_ids)

    def _batch(self, body):
        run_id = body.get("run_id")
        key = self._storage_key(run_id)
        if key is None:
            return _Reply(400, {"error": "unknown run %r" % run_id})
        parts = [("datapoints_raw", "datapoints_tsv", "datapoints_batch_id", self.datapoints),
                 ("histograms_raw", "histograms_tsv", "histograms_batch_id", self.histograms)]
        for table, tsv_member, id_member, _ in parts:
            if tsv_member in body or id_member in body:
                tsv = body.get(tsv_member)
                if not isinstance(tsv, str) or body.get(id_member) != batch_id(key, table, tsv):
                    return _Reply(400, {"error": "%s does not match" % id_member})
                fault = self.check_history_texts and history_text_fault(table, tsv)
                if fault:
                    return _Reply(400, {"error": "%s %s" % (tsv_member, fault)})
        for table, tsv_member, id_member, rows in parts:
            bid = body.get(id_member)
            if bid is None or bid in self.applied_batch_ids:
                continue
            self.applied_batch_ids.append(bid)
            if self.count_only:
                self.counted_lines += body[tsv_member].count("\n")
                continue
            for line in body[tsv_member].split("\n"):
                if line:
                    rows.append(line.split("\t"))
        return _Reply(200, {"ok": True})


_conn_ids = itertools.count(1)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # replies are written in pieces
    fake = None

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def log_message(self, fmt, *args):
        pass

    def _read_body(self, path=None):
        if path in self.fake.digested_paths and "chunked" not in (self.headers.get("Transfer-Encoding") or "").lower():
            left = int(self.headers.get("Content-Length") or 0)
            digest, head, size = hashlib.sha256(), b"", 0
            while left > 0:
                piece = self.rfile.read(min(left, 1 << 20))
                if not piece:
                    break
                digest.update(piece)
                head += piece[:max(0, 256 - len(head))]
                size += len(piece)
                left -= len(piece)
            return json.dumps({"sha256": digest.hexdigest(), "size": size,
                               "head": head.decode("utf-8", "replace")}).encode()
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, headers=None):
        if isinstance(body, (dict, list)) or body is None or isinstance(body, (bool, int, float)):
            data = json.dumps(body, separators=(",", ":")).encode("utf-8")
            ctype = "application/json"
        elif isinstance(body, str):
            data, ctype = body.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            data, ctype = body, "application/octet-stream"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for n, v in (headers or {}).items():
            self.send_header(n, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _dispatch(self):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        body = self._read_body(url.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/_fake/"):
            if not fake.control:
                return self._send(404, {"error": "control disabled"})
            return self._control(url.path, query, body)
        req = Request(self.command, url.path, query, list(self.headers.items()), body, self.conn_id)
        with fake._lock:
            fake.requests.append(req)
        step = fake._next_step(self.command, url.path)
        if step and step.get("hold"):
            return self._hold(req, step)
        if step and step.get("delay"):
            fake._stopping.wait(float(step["delay"]))
        if step and step.get("gate"):
            gate = fake._gate(step["gate"])
            while not gate.wait(0.05) and not fake._stopping.is_set():
                pass
        if step and step.get("close"):
            self.close_connection = True
            self.wfile.flush()
            self.connection.shutdown(2)
            return
        reply = None
        status = step.get("status") if step else None
        if step is None or step.get("apply") or status is None or 200 <= status < 300:
            with fake._lock:
                reply = fake.handle(req)
        if status is not None:
            if 200 <= status < 300:
                reply.status = status
            else:
                reply = _Reply(status, step.get("body", {"error": "scripted %d" % status}))
        if step:
            if "body" in step:
                reply.body = step["body"]
            reply.headers.update(step.get("headers") or {})
            if step.get("retry_after") is not None:
                reply.headers["Retry-After"] = str(step["retry_after"])
        self._send(reply.status, reply.body, reply.headers)

    def _hold(self, req, step):
        fake = self.fake
        with fake._lock:
            reply = fake.handle(req)
            applied = 200 <= reply.status < 300
            if applied:
                # Reported only once applied: a test that kills on this report
                # kills after the write, never before it by chance.
                fake.held.append(req)
        if not applied:
            return self._send(reply.status, reply.body, reply.headers)
        released = fake._gate(step["gate"]) if step.get("gate") else None
        if not fake.hold_reply(self.connection, released):
            self.close_connection = True
            return
        self._send(reply.status, reply.body, reply.headers)

    def _control(self, path, query, body):
        fake = self.fake
        data = json.loads(body.decode("utf-8")) if body else None
        with fake._lock:
            if path == "/_fake/requests":
                return self._send(200, [r.to_json() for r in fake.requests])
            if path == "/_fake/state":
                return self._send(200, fake.state())
            if path == "/_fake/upload":
                u = fake.uploads.get(query.get("key", ""))
                return self._send(200, u.data) if u else self._send(404, {"error": "no upload"})
            if path == "/_fake/script":
                fake.script(data["endpoint"], *data["steps"])
                return self._send(200, {"ok": True})
            if path == "/_fake/run":
                fake.add_run(data["run_id"], data.get("storage_key"), data.get("generation", 1),
                             data.get("config"))
                return self._send(200, {"ok": True})
            if path == "/_fake/keys":
                fake.set_valid_keys(data.get("valid"))
                return self._send(200, {"ok": True})
            if path == "/_fake/reset":
                fake.reset()
                return self._send(200, {"ok": True})
        return self._send(404, {"error": "no such control endpoint"})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _dispatch


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--control", action="store_true")
    parser.add_argument("--count-only", action="store_true",
                        help="count batch lines instead of keeping the rows (benchmarks)")
    args = parser.parse_args(argv)
    fake = FakeIngest(port=args.port, control=args.control, count_only=args.count_only)
    return serve_until_stopped(fake, str(fake.port), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
