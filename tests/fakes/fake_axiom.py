#!/usr/bin/python3
"""A local fake of Axiom's dataset ingest API.

Standard library only. It binds 127.0.0.1 on a free port and answers
POST /v1/datasets/<dataset>/ingest with Axiom's ingest status. The body is a
JSON array (or one object) with Content-Type application/json, or NDJSON
with application/x-ndjson, optionally gzip-encoded; the Bearer token must
match. Every request is recorded, and the events of accepted ones are kept
per dataset in arrival order.

In pytest (tests/fakes is on sys.path):

    from fake_axiom import FakeAxiom
    with FakeAxiom(token="t") as ax:
        ... ax.url ...
        ax.script(503, {"delay": 2.0}, {"close": True})   # next requests
        ax.events["dataset"], ax.requests

A script step is a status code or a dict with "status", "delay" (seconds
before replying) and "close" (drop the connection without a reply). A step
with a non-2xx status rejects the request and keeps none of its events.

As a process:
    /usr/bin/python3 tests/fakes/fake_axiom.py --port-file F [--token T]
writes its port to F and serves until SIGTERM, with the control endpoints
    GET  /_fake/requests   recorded requests ("body" text or null, "events")
    GET  /_fake/events     {dataset: [event, ...]}
    POST /_fake/script     {"steps": [...]}
    POST /_fake/reset
"""

import argparse
import gzip
import json
import re
import sys
import threading
import time
import urllib.parse

from fake_serve import JsonHandler, LocalFake, serve_until_stopped

INGEST = re.compile(r"^/v1/datasets/([^/]+)/ingest$")


class FakeAxiom(LocalFake):
    def __init__(self, token="axiom-token"):
        self._lock = threading.RLock()
        self.token = token
        self.reset()
        handler = type("H", (_Handler,), {"fake": self})
        self._serve(handler)

    def reset(self):
        with self._lock:
            self.requests = []
            self.events = {}
            self._steps = []

    def script(self, *steps):
        with self._lock:
            self._steps.extend(steps)

    def _next_step(self):
        with self._lock:
            if not self._steps:
                return {}
            s = self._steps.pop(0)
            return {"status": s} if isinstance(s, int) else dict(s)


def decode_events(headers, body):
    """The events of one ingest body, or raises ValueError."""
    if (headers.get("Content-Encoding") or "").lower() == "gzip":
        body = gzip.decompress(body)
    text = body.decode("utf-8")
    ctype = (headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if ctype == "application/x-ndjson":
        events = [json.loads(line) for line in text.splitlines() if line.strip()]
    elif ctype == "application/json":
        value = json.loads(text)
        events = value if isinstance(value, list) else [value]
    else:
        raise ValueError("unsupported content type %r" % ctype)
    if not all(isinstance(e, dict) for e in events):
        raise ValueError("every event must be an object")
    return events


class _Handler(JsonHandler):
    fake = None

    def _dispatch(self):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if url.path.startswith("/_fake/"):
            return self._control(url.path, body)
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": [[k, v] for k, v in self.headers.items()], "at": time.time(), "events": None}
        try:
            record["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            record["body"] = None
        with fake._lock:
            fake.requests.append(record)
        step = fake._next_step()
        if step.get("delay"):
            fake._stopping.wait(float(step["delay"]))
        if step.get("close"):
            return self._drop()
        m = INGEST.match(url.path)
        if self.command != "POST" or not m:
            return self._send(404, {"message": "not found"})
        if self.headers.get("Authorization") != "Bearer " + fake.token:
            return self._send(403, {"message": "invalid token"})
        status = step.get("status")
        if status is not None and not 200 <= status < 300:
            return self._send(status, {"message": "scripted %d" % status})
        try:
            events = decode_events(self.headers, body)
        except (ValueError, OSError, EOFError) as e:
            return self._send(400, {"message": "bad ingest body: %s" % e})
        dataset = urllib.parse.unquote(m.group(1))
        with fake._lock:
            record["events"] = events
            fake.events.setdefault(dataset, []).extend(events)
        self._send(status or 200, {"ingested": len(events), "failed": 0, "failures": [],
                                   "processedBytes": len(body), "blocksCreated": 0, "walLength": len(events)})

    def _control(self, path, body):
        fake = self.fake
        return self._control_table(path, body, {
            "/_fake/requests": lambda: fake.requests,
            "/_fake/events": lambda: fake.events,
        }, {
            "/_fake/script": lambda d: fake.script(*d["steps"]),
            "/_fake/reset": lambda d: fake.reset(),
        }, "message")

    do_GET = do_POST = do_PUT = _dispatch


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--token", default="axiom-token")
    args = parser.parse_args(argv)
    fake = FakeAxiom(token=args.token)
    return serve_until_stopped(fake, str(fake.port), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
