#!/usr/bin/python3
"""A local fake of W&B's API and file hosts, for tests and benchmarks.

Standard library plus Debian's python3-botocore (which signs the storage
URLs exactly as S3 presigns them, offline). Three HTTP servers on
127.0.0.1, each on a free port:
    api      POST /graphql (answered by operation name, Basic api:KEY
             checked) and the authenticated file URLs /files/<key>
    storage  presigned object URLs /<bucket>/<object>?X-Amz-...; a URL
             whose signature was never issued, or has expired, gets 403
    foreign  another host serving /files/<key> without any credentials
Every request on every port is recorded.

In pytest (tests/fakes is on sys.path):

    from fake_wandb import FakeWandb
    with FakeWandb(key="k") as fake:
        fake.add_runs("E", "P", 250)                  # run-0000 ... run-0249
        fake.add_file("E", "P", "run-0000", "media/images/a.png", b"...")
        fake.set_history("E", "P", "run-0000", [b"seg0", b"seg1"])
        fake.script("graphql:Runs", 503, 200)         # then normal again
        fake.script("storage:" + key, {"cut": 100})   # body cut after 100 bytes
        fake.expire(key)                              # issued URLs answer 403
        fake.stale(key, 3)                            # next 3 presigns reuse the old URL
        fake.slow(delay=0.5, pause=1.0)               # every file: late, body paused halfway
        fake.requests                                 # [Request(server, method, path, ...)]

As a process (C++ tests, shell):
    /usr/bin/python3 tests/fakes/fake_wandb.py --port-file F
writes {"api": P, "storage": P, "foreign": P} to F once it listens; the
api port answers the control endpoints below until SIGTERM.
    GET  /_fake/requests           recorded requests as JSON
    POST /_fake/reset              forgets data, scripts and requests
    POST /_fake/key     {"key"}    the valid API key (null: any key)
    POST /_fake/runs    {"entity","project","count","prefix"} adds runs
    POST /_fake/run     {"entity","project","node"} adds one run node
    POST /_fake/file    {"entity","project","run","name","data"|"data_b64",
                         "url": "api"|"foreign"|"none", "direct": bool}
    POST /_fake/history {"entity","project","run","segments":[text|{"data_b64"}]}
    POST /_fake/live    {"entity","project","run","rows":[JSON object]}: the rows the
                        HistoryPage query serves (by "_step" in [minStep, maxStep),
                        at most "samples", each as a JSON text)
    POST /_fake/script  {"endpoint","steps"}
    POST /_fake/expire  {"key", "always": bool}
    POST /_fake/stale   {"key", "count"}
    POST /_fake/slow    {"delay", "pause"}  every file download: seconds before
                        the reply, seconds of a pause after half the body (0: off)
    GET  /_fake/presign?key=K   {"url": a fresh presigned URL}
    GET  /_fake/object?key=K    the stored bytes

Script endpoints: "graphql:<Operation>", "file:<key>" (authenticated URL),
"storage:<key>", "foreign:<key>". A step is a status or a dict of:
    status, body, headers, retry_after   the reply
    delay        seconds before replying
    close        drop the connection without a reply
    cut          send the head and this many bytes of the body, then close
    pause        send half the body, wait this many seconds, send the rest
    redirect     answer 302 with this Location
    data         the GraphQL `data` member to answer instead of the normal one
Steps apply to the next requests of the endpoint in order.
"""

import argparse
import base64
import http.server
import itertools
import json
import re
import socket
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

import botocore.session
from botocore.config import Config

from fake_serve import LocalFake, RecordedRequest, serve_until_stopped  # noqa: E402

BUCKET = "wandb-bucket"
_conn_ids = itertools.count(1)


@dataclass
class Request(RecordedRequest):
    server: str
    method: str
    path: str
    query: str
    headers: list
    body: bytes
    conn: int
    at: float = field(default_factory=time.time)

    @property
    def operation(self):
        doc = (self.json or {}).get("query", "") if self.server == "api" and self.path == "/graphql" else ""
        m = re.match(r"\s*query\s+(\w+)", doc or "")
        return m.group(1) if m else None

    def to_json(self):
        out = {"server": self.server, "method": self.method, "path": self.path, "query": self.query,
               "headers": [[n, v] for n, v in self.headers], "conn": self.conn, "at": self.at}
        try:
            out["body"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            out["body"] = None
        return out


class FakeWandb(LocalFake):
    def __init__(self, key="test-key", control=True):
        self._lock = threading.RLock()
        self.control = control
        self.reset()
        self.key = key
        # W&B's API, its storage, and a host of nobody's for foreign URLs.
        self.ports = {role: self._serve(type("H_" + role, (_Handler,), {"fake": self, "role": role}))
                      for role in ("api", "storage", "foreign")}
        self.url = "http://127.0.0.1:%d" % self.ports["api"]
        self.storage_url = "http://127.0.0.1:%d" % self.ports["storage"]
        self.foreign_url = "http://127.0.0.1:%d" % self.ports["foreign"]
        session = botocore.session.get_session()
        self._s3 = session.create_client(
            "s3", region_name="us-east-1", aws_access_key_id="AKIDFAKEWANDB",
            aws_secret_access_key="fake-secret", endpoint_url=self.storage_url,
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))

    def reset(self):
        with self._lock:
            self.requests = []
            self._scripts = {}
            self.projects = {}     # (entity, project) -> [run node]
            self.files = {}        # (entity, project, run) -> [file dict]
            self.history = {}      # (entity, project, run) -> [key]
            self.live = {}         # (entity, project, run) -> [history row]
            self.objects = {}      # key -> bytes
            self._signatures = {}  # signature -> [key, expired]
            self._last_url = {}    # key -> last presigned URL
            self._stale = {}       # key -> presigns left that reuse the last URL
            self._always_expired = set()
            self._serial = itertools.count(1)
            self._slow = None      # {"delay", "pause"} for every file download

    # -- data ----------------------------------------------------------------
    def add_run(self, entity, project, node):
        with self._lock:
            self.projects.setdefault((entity, project), []).append(dict(node))

    def add_runs(self, entity, project, count, prefix="run-"):
        for i in range(count):
            name = "%s%04d" % (prefix, i)
            self.add_run(entity, project, {
                "id": "node-" + name, "name": name, "displayName": "Run %d" % i, "state": "finished",
                "createdAt": "2024-01-%02dT00:00:00" % (1 + i % 28), "config": "{}", "summaryMetrics": "{}",
                "historyLineCount": 10, "tags": [], "fileCount": 0})

    def object_key(self, entity, project, run, name):
        return "%s/%s/%s/%s/%s" % (BUCKET, entity, project, run, name)

    def add_file(self, entity, project, run, name, data, url="api", direct=True):
        key = self.object_key(entity, project, run, name)
        with self._lock:
            self.objects[key] = data
            files = self.files.setdefault((entity, project, run), [])
            files[:] = [f for f in files if f["name"] != name]
            files.append({"name": name, "key": key, "url": url, "direct": direct})
        return key

    def set_history(self, entity, project, run, segments):
        keys = []
        with self._lock:
            for i, data in enumerate(segments):
                key = self.object_key(entity, project, run, "history/part-%d.parquet" % i)
                self.objects[key] = data
                keys.append(key)
            self.history[(entity, project, run)] = keys
        return keys

    def set_live_history(self, entity, project, run, rows):
        with self._lock:
            self.live[(entity, project, run)] = [dict(r) for r in rows]

    def set_history_urls(self, entity, project, run, urls):
        """History segments served from elsewhere (a benchmark's nginx): the
        ParquetHistory reply names these URLs as they stand."""
        with self._lock:
            self.history[(entity, project, run)] = ["url:" + u for u in urls]

    def script(self, endpoint, *steps):
        with self._lock:
            self._scripts.setdefault(endpoint, []).extend(steps)

    def slow(self, delay=0.0, pause=0.0):
        """Every file download (storage, file and foreign URLs) without a
        scripted step waits `delay` seconds, then sends half its body,
        waits `pause` seconds and sends the rest. Zeros turn it off."""
        with self._lock:
            self._slow = {"delay": delay, "pause": pause} if (delay or pause) else None

    def expire(self, key, always=False):
        with self._lock:
            for sig, entry in self._signatures.items():
                if entry[0] == key:
                    entry[1] = True
            if always:
                self._always_expired.add(key)

    def stale(self, key, count):
        with self._lock:
            self._stale[key] = count

    def presign(self, key):
        with self._lock:
            left = self._stale.get(key, 0)
            if left > 0 and key in self._last_url:
                self._stale[key] = left - 1
                return self._last_url[key]
            bucket, obj = key.split("/", 1)
            # A different lifetime per URL gives a different signature even
            # within one second.
            url = self._s3.generate_presigned_url(
                "get_object", Params={"Bucket": bucket, "Key": obj}, ExpiresIn=3600 + next(self._serial))
            sig = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["X-Amz-Signature"][0]
            self._signatures[sig] = [key, key in self._always_expired]
            self._last_url[key] = url
            return url

    def requests_to(self, server, path=None):
        with self._lock:
            return [r for r in self.requests if r.server == server and (path is None or r.path == path)]

    def graphql_requests(self, operation=None):
        return [r for r in self.requests_to("api", "/graphql") if operation is None or r.operation == operation]

    # -- replies -------------------------------------------------------------
    def _next_step(self, endpoint):
        with self._lock:
            steps = self._scripts.get(endpoint)
            if not steps:
                return None
            step = steps.pop(0)
            return {"status": step} if isinstance(step, int) else dict(step)

    def _file_node(self, e, p, r, f):
        url = ""
        if f["url"] == "api":
            url = "%s/files/%s" % (self.url, urllib.parse.quote(f["key"]))
        elif f["url"] == "foreign":
            url = "%s/files/%s" % (self.foreign_url, urllib.parse.quote(f["key"]))
        elif f["url"].startswith("http://127.0.0.1:"):
            url = f["url"]  # a server of the test's own
        return {"name": f["name"], "url": url, "directUrl": self.presign(f["key"]) if f["direct"] else "",
                "sizeBytes": len(self.objects.get(f["key"], b""))}

    def graphql(self, op, v):
        e, p = v.get("entity"), v.get("project")
        if op == "Runs":
            runs = self.projects.get((e, p))
            if runs is None:
                return {"project": None}
            start = int(v["cursor"][1:]) + 1 if v.get("cursor") else 0
            edges = []
            for i, node in enumerate(runs[start:start + 100], start):
                node = dict(node)
                files = self.files.get((e, p, node.get("name")), [])
                node.setdefault("files", {"edges": [{"node": {"name": f["name"]}} for f in files[:10]],
                                          "pageInfo": {"hasNextPage": len(files) > 10}})
                edges.append({"cursor": "r%d" % i, "node": node})
            return {"project": {"runs": {"edges": edges, "pageInfo": {"hasNextPage": start + 100 < len(runs)}}}}
        run_name = v.get("runName", v.get("run"))
        names = [n.get("name") for n in self.projects.get((e, p), [])]
        if run_name not in names:
            return {"project": {"run": None}}
        files = self.files.get((e, p, run_name), [])
        if op == "RunFiles":
            start = int(v["cursor"][1:]) + 1 if v.get("cursor") else 0
            page = files[start:start + 500]
            return {"project": {"run": {"fileCount": len(files), "files": {
                "edges": [{"cursor": "f%d" % i, "node": self._file_node(e, p, run_name, f)}
                          for i, f in enumerate(page, start)],
                "pageInfo": {"hasNextPage": start + 500 < len(files)}}}}}
        if op == "RunFileByName":
            wanted = v.get("names") or []
            return {"project": {"run": {"files": {"edges": [
                {"node": self._file_node(e, p, run_name, f)} for f in files if f["name"] in wanted][:10]}}}}
        if op == "HistoryPage":
            lo, hi, n = int(v["minStep"]), int(v["maxStep"]), int(v["pageSize"])
            rows = [r for r in self.live.get((e, p, run_name), []) if lo <= r.get("_step", -1) < hi][:n]
            return {"project": {"run": {"history": [json.dumps(r, separators=(",", ":")) for r in rows]}}}
        if op == "ParquetHistory":
            keys = self.history.get((e, p, run_name), [])
            return {"project": {"run": {"parquetHistory": {"parquetUrls": [
                k[4:] if k.startswith("url:") else self.presign(k) for k in keys]}}}}
        return None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    fake = None
    role = None

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, headers=None, step=None):
        if isinstance(body, (bytes, bytearray)):
            data, ctype = bytes(body), "application/octet-stream"
        elif isinstance(body, str):
            data, ctype = body.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            data, ctype = json.dumps(body, separators=(",", ":")).encode("utf-8"), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for n, v in (headers or {}).items():
            self.send_header(n, v)
        self.end_headers()
        step = step or {}
        try:
            if step.get("cut") is not None:
                self.wfile.write(data[:int(step["cut"])])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if step.get("pause"):
                half = len(data) // 2
                self.wfile.write(data[:half])
                self.wfile.flush()
                self.fake._stopping.wait(float(step["pause"]))
                self.wfile.write(data[half:])
                return
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _reply(self, endpoint, normal):
        """Applies the next script step of `endpoint`, else `normal()`."""
        step = self.fake._next_step(endpoint) if endpoint else None
        if step is None and endpoint and not endpoint.startswith("graphql:"):
            with self.fake._lock:
                step = dict(self.fake._slow) if self.fake._slow else None
        if step and step.get("delay"):
            self.fake._stopping.wait(float(step["delay"]))
        if step and step.get("close"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if step and step.get("redirect"):
            return self._send(302, "", {"Location": step["redirect"]})
        status = step.get("status") if step else None
        headers = dict((step or {}).get("headers") or {})
        if step and step.get("retry_after") is not None:
            headers["Retry-After"] = str(step["retry_after"])
        if status is not None and not 200 <= status < 300:
            return self._send(status, step.get("body", {"error": "scripted %d" % status}), headers)
        code, body, more = normal(step or {})
        headers.update(more)
        if step and "body" in step:
            body = step["body"]
        self._send(status or code, body, headers, step)

    def _dispatch(self):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        body = self._body()
        if self.role == "api" and url.path.startswith("/_fake/"):
            return self._control(url.path, urllib.parse.parse_qs(url.query), body)
        req = Request(self.role, self.command, url.path, url.query, list(self.headers.items()), body, self.conn_id)
        with fake._lock:
            fake.requests.append(req)
        if self.role == "api" and url.path == "/graphql":
            return self._graphql(req)
        if url.path.startswith("/files/") and self.role in ("api", "foreign"):
            key = urllib.parse.unquote(url.path[len("/files/"):])
            if self.role == "api" and not self._authorized(req):
                return self._send(401, {"error": "unauthorized"})
            prefix = "file:" if self.role == "api" else "foreign:"
            return self._reply(prefix + key, lambda step: self._object(key))
        if self.role == "storage":
            key = urllib.parse.unquote(url.path.lstrip("/"))
            return self._reply("storage:" + key, lambda step: self._signed(key, url.query))
        return self._send(404, {"error": "not found"})

    def _authorized(self, req):
        if self.fake.key is None:
            return True
        want = "Basic " + base64.b64encode(("api:" + self.fake.key).encode()).decode()
        return req.header("Authorization") == want

    def _object(self, key):
        with self.fake._lock:
            data = self.fake.objects.get(key)
        if data is None:
            return 404, {"error": "no such object"}, {}
        return 200, data, {}

    def _signed(self, key, query):
        q = urllib.parse.parse_qs(query)
        sig = (q.get("X-Amz-Signature") or [""])[0]
        with self.fake._lock:
            entry = self.fake._signatures.get(sig)
        if entry is None or entry[0] != key:
            return 403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", {"x-amz-request-id": "req-sig"}
        if entry[1]:
            return 403, "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>", {
                "x-amz-request-id": "req-exp", "Server": "FakeS3"}
        return self._object(key)

    def _graphql(self, req):
        if not self._authorized(req):
            return self._send(401, {"error": "unauthorized"})
        doc = req.json or {}
        op = req.operation

        def normal(step):
            if "data" in step:
                return 200, {"data": step["data"]}, {}
            with self.fake._lock:
                data = self.fake.graphql(op, doc.get("variables") or {})
            if data is None:
                return 200, {"errors": [{"message": "unknown operation %s" % op}]}, {}
            return 200, {"data": data}, {}
        return self._reply("graphql:%s" % op, normal)

    def _control(self, path, query, body):
        fake = self.fake
        d = json.loads(body.decode("utf-8")) if body else {}

        def data_of(x):
            if isinstance(x, dict):
                return base64.b64decode(x["data_b64"])
            return x.encode("utf-8")
        with fake._lock:
            if path == "/_fake/requests":
                return self._send(200, [r.to_json() for r in fake.requests])
            if path == "/_fake/reset":
                fake.reset()
            elif path == "/_fake/key":
                fake.key = d.get("key")
            elif path == "/_fake/runs":
                fake.add_runs(d["entity"], d["project"], d["count"], d.get("prefix", "run-"))
            elif path == "/_fake/run":
                fake.add_run(d["entity"], d["project"], d["node"])
            elif path == "/_fake/file":
                raw = base64.b64decode(d["data_b64"]) if "data_b64" in d else d.get("data", "").encode("utf-8")
                key = fake.add_file(d["entity"], d["project"], d["run"], d["name"], raw,
                                    d.get("url", "api"), d.get("direct", True))
                return self._send(200, {"key": key})
            elif path == "/_fake/history":
                keys = fake.set_history(d["entity"], d["project"], d["run"], [data_of(s) for s in d["segments"]])
                return self._send(200, {"keys": keys})
            elif path == "/_fake/live":
                fake.set_live_history(d["entity"], d["project"], d["run"], d["rows"])
            elif path == "/_fake/script":
                fake.script(d["endpoint"], *d["steps"])
            elif path == "/_fake/expire":
                fake.expire(d["key"], d.get("always", False))
            elif path == "/_fake/stale":
                fake.stale(d["key"], d["count"])
            elif path == "/_fake/slow":
                fake.slow(d.get("delay", 0), d.get("pause", 0))
            elif path == "/_fake/presign":
                return self._send(200, {"url": fake.presign(query["key"][0])})
            elif path == "/_fake/object":
                return self._send(200, fake.objects.get(query["key"][0], b""))
            else:
                return self._send(404, {"error": "no such control endpoint"})
        return self._send(200, {"ok": True})

    do_GET = do_POST = do_PUT = do_DELETE = _dispatch


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--key", default="test-key")
    args = parser.parse_args(argv)
    fake = FakeWandb(key=args.key)
    return serve_until_stopped(fake, json.dumps(fake.ports), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
