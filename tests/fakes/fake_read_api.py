#!/usr/bin/python3
"""A local fake of the platform's read services (metadata, assets, metrics).

Standard library only. It binds 127.0.0.1 on a free port and serves any path
prefix, so that the three service URLs of a test can be distinct prefixes of
one fake ("http://127.0.0.1:P/meta/", "http://127.0.0.1:P/a/b"...). Every
request is recorded; every answer comes from the test's script.

In pytest (tests/fakes is on sys.path):

    from fake_read_api import FakeReadApi

    with FakeReadApi() as fake:
        fake.route("GET", "/v1/metadata/runs", {"body": {"data": []}})
        fake.route("POST", "/v1/metrics/query", pages={None: {...}, "t1": {...}})
        fake.route("POST", "/v1/metrics/query", {"status": 500, "body": "boom"}, {"body": b"PAR1..."})
        run velmora with VELMORA_METADATA_URL = fake.url + "/meta/"
        fake.requests              # [Request(method, raw_path, path, query, headers, body)]
        fake.requests_to("/v1/metrics/query")

A route is matched by method and by the end of the request path (whatever
prefix comes before it). Its replies are used in order and the last one
repeats. A reply is a dict with any of:
    status     reply status (default 200)
    body       bytes, str, or a JSON value (sent as JSON); default b"" 
    headers    extra reply headers {name: value}
    delay      seconds to wait before the head is sent
    close      drop the connection without any reply
    redirect   answer 307 with this Location (an absolute URL or a path)
    chunks     [(bytes, seconds to wait before it), ...]: the body in pieces,
               with Content-Length set to their total
    cut_after  send only this many bytes of the body (Content-Length still
               announces all of it), then drop the connection
A route may instead be given `pages`: {continuation or None: reply}, chosen by
the "continuation" member of the request's JSON body; or `handler`: a
function of the Request returning a reply.

As a process (benchmarks, shell):

    /usr/bin/python3 tests/fakes/fake_read_api.py --port-file F

writes its port to F and serves until SIGTERM; POST /_fake/route with
{"method", "suffix", "replies": [...]} scripts it (bodies as JSON values or
{"b64": ...}), GET /_fake/requests returns the log.
"""
import argparse
import base64
import http.server
import json
import socket
import sys
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import urlsplit, parse_qsl

from fake_serve import LocalFake, serve_until_stopped  # noqa: E402


@dataclass
class Request:
    method: str
    raw_path: str            # path and query exactly as sent
    path: str
    query: list              # [(name, value)] decoded, in order
    headers: list            # [(name, value)] in order
    body: bytes = b""
    received_at: float = field(default_factory=time.monotonic)

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body.decode()) if self.body else None

    def json_pairs(self):
        """The body's top-level members as an ordered list of (key, value)."""
        return json.loads(self.body.decode(), object_pairs_hook=lambda p: p)

    def to_json(self):
        return {"method": self.method, "raw_path": self.raw_path, "path": self.path,
                "query": self.query, "headers": self.headers,
                "body_b64": base64.b64encode(self.body).decode()}


def _body_bytes(body):
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode()
    if isinstance(body, dict) and set(body) == {"b64"}:
        return base64.b64decode(body["b64"])
    return json.dumps(body).encode()


class _Route:
    def __init__(self, method, suffix, replies=(), pages=None, handler=None):
        self.method = method
        self.suffix = suffix
        self.replies = list(replies)
        self.pages = pages
        self.handler = handler
        self.used = 0

    def next_reply(self, req):
        if self.handler is not None:
            return self.handler(req)
        if self.pages is not None:
            token = None
            try:
                token = (req.json() or {}).get("continuation")
            except ValueError:
                pass
            if token not in self.pages:
                return {"status": 400, "body": {"error": f"unknown continuation {token!r}"}}
            return self.pages[token]
        reply = self.replies[min(self.used, len(self.replies) - 1)]
        self.used += 1
        return reply


class FakeReadApi(LocalFake):
    def __init__(self, host="127.0.0.1", port=0, control=False):
        self.requests = []
        self._routes = []
        self._lock = threading.Lock()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                req = Request(self.command, self.path, parts.path,
                              parse_qsl(parts.query, keep_blank_values=True),
                              list(self.headers.items()), body)
                if control and parts.path.startswith("/_fake/"):
                    return fake._control(self, req)
                with fake._lock:
                    fake.requests.append(req)
                    route = fake._match(req)
                    reply = route.next_reply(req) if route else {
                        "status": 404, "body": {"error": f"no route for {req.method} {req.path}"}}
                fake._answer(self, reply)

            do_GET = do_POST = do_PUT = do_DELETE = _serve

        self._serve(Handler, host, port)

    # -- scripting -----------------------------------------------------------
    def route(self, method, suffix, *replies, pages=None, handler=None):
        """Scripts the answers to METHOD .../suffix (a later route wins)."""
        if not replies and pages is None and handler is None:
            raise ValueError("a route needs replies, pages or a handler")
        with self._lock:
            self._routes.insert(0, _Route(method, suffix, replies, pages, handler))

    def requests_to(self, suffix):
        with self._lock:
            return [r for r in self.requests if r.path.endswith(suffix)]

    def reset(self):
        with self._lock:
            self.requests.clear()
            self._routes.clear()

    # -- serving ---------------------------------------------------------------
    def _match(self, req):
        for r in self._routes:
            if r.method == req.method and req.path.endswith(r.suffix):
                return r
        return None

    def _answer(self, h, reply):
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if reply.get("close"):
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = dict(reply.get("headers") or {})
        status = reply.get("status", 200)
        if reply.get("redirect"):
            status = reply.get("status", 307)
            headers["Location"] = reply["redirect"]
        chunks = reply.get("chunks")
        body = b"" if chunks else _body_bytes(reply.get("body"))
        if chunks:
            chunks = [(_body_bytes(c), float(d)) for c, d in chunks]
            length = sum(len(c) for c, _ in chunks)
        else:
            length = len(body)
        try:
            h.send_response(status)
            if "body" in reply and not isinstance(reply["body"], (bytes, str)) and not chunks:
                headers.setdefault("Content-Type", "application/json")
            for k, v in headers.items():
                h.send_header(k, v)
            h.send_header("Content-Length", str(length))
            h.end_headers()
            h.wfile.flush()
            if chunks:
                for data, wait in chunks:
                    if wait:
                        time.sleep(wait)
                    h.wfile.write(data)
                    h.wfile.flush()
            else:
                view = memoryview(body)[:reply.get("cut_after", len(body))]
                for i in range(0, len(view), 1 << 20):
                    h.wfile.write(view[i:i + (1 << 20)])
                if len(view) < len(body):
                    h.wfile.flush()
                    h.close_connection = True
                    h.connection.shutdown(socket.SHUT_RDWR)
        except (BrokenPipeError, ConnectionResetError):
            h.close_connection = True

    def _control(self, h, req):
        if req.path == "/_fake/requests":
            with self._lock:
                data = [r.to_json() for r in self.requests]
            return self._answer(h, {"body": data})
        if req.path == "/_fake/route":
            spec = req.json()
            pages = spec.get("pages")
            if pages is not None:
                pages = {(None if k == "" else k): v for k, v in pages.items()}
            self.route(spec["method"], spec["suffix"], *spec.get("replies", []), pages=pages)
            return self._answer(h, {"body": {"ok": True}})
        if req.path == "/_fake/reset":
            self.reset()
            return self._answer(h, {"body": {"ok": True}})
        return self._answer(h, {"status": 404, "body": {"error": "unknown control path"}})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()
    fake = FakeReadApi(control=True)
    return serve_until_stopped(fake, str(fake.port), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
