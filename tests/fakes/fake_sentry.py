#!/usr/bin/python3
"""A local fake of Sentry's envelope endpoint.

Standard library only. It binds 127.0.0.1 on a free port and answers
POST /api/<project>/envelope/ for the one project and public key it was
made with (the key from the X-Sentry-Auth header or the sentry_key query
parameter). It parses each envelope (header line, then items, each a header
line and a payload of the header's "length" bytes, or up to the next
newline without one) and keeps it; a body that does not parse is refused
with 400 and kept nowhere. Every request is recorded.

In pytest (tests/fakes is on sys.path):

    from fake_sentry import FakeSentry
    with FakeSentry(key="abc", project="42") as s:
        dsn = s.dsn                          # http://abc@127.0.0.1:PORT/42
        s.script(503, {"delay": 5.0}, {"close": True})   # next requests
        s.down = True                        # every request: connection dropped
        s.envelopes, s.events(), s.requests

A script step is a status code or a dict with "status", "delay" (seconds
before replying) and "close" (drop the connection without a reply).

As a process:
    /usr/bin/python3 tests/fakes/fake_sentry.py --port-file F [--key K] [--project P]
writes its port to F and serves until SIGTERM, with the control endpoints
    GET  /_fake/requests    recorded requests
    GET  /_fake/envelopes   parsed envelopes
    POST /_fake/script      {"steps": [...]}
    POST /_fake/down        {"down": true|false}
    POST /_fake/reset
"""

import argparse
import json
import re
import sys
import threading
import time
import urllib.parse

from fake_serve import JsonHandler, LocalFake, serve_until_stopped

ENVELOPE = re.compile(r"^/api/([^/]+)/envelope/?$")
AUTH_KEY = re.compile(r"sentry_key=([^,\s]+)")


def parse_envelope(body):
    """{"header": {...}, "items": [{"header": {...}, "payload": bytes}]}, or raises ValueError."""
    pos = body.find(b"\n")
    head = body if pos < 0 else body[:pos]
    header = json.loads(head.decode("utf-8"))
    if not isinstance(header, dict):
        raise ValueError("envelope header is not an object")
    items = []
    pos = len(body) if pos < 0 else pos + 1
    while pos < len(body):
        end = body.find(b"\n", pos)
        line = body[pos:] if end < 0 else body[pos:end]
        if not line.strip():
            pos = len(body) if end < 0 else end + 1
            continue
        item_header = json.loads(line.decode("utf-8"))
        if not isinstance(item_header, dict) or "type" not in item_header:
            raise ValueError("item header without a type")
        pos = len(body) if end < 0 else end + 1
        length = item_header.get("length")
        if length is not None:
            if not isinstance(length, int) or length < 0 or pos + length > len(body):
                raise ValueError("item length out of range")
            payload = body[pos:pos + length]
            pos += length
            if pos < len(body):
                if body[pos:pos + 1] != b"\n":
                    raise ValueError("item payload not followed by a newline")
                pos += 1
        else:
            end = body.find(b"\n", pos)
            payload = body[pos:] if end < 0 else body[pos:end]
            pos = len(body) if end < 0 else end + 1
        items.append({"header": item_header, "payload": payload})
    return {"header": header, "items": items}


def _payload_value(item):
    data = item["payload"]
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return data.decode("utf-8", "replace")


class FakeSentry(LocalFake):
    def __init__(self, key="sentry-public-key", project="42"):
        self._lock = threading.RLock()
        self.key = key
        self.project = project
        self.reset()
        handler = type("H", (_Handler,), {"fake": self})
        self._serve(handler)
        self.dsn = "http://%s@127.0.0.1:%d/%s" % (key, self.port, project)

    def reset(self):
        with self._lock:
            self.requests = []
            self.envelopes = []
            self._steps = []
            self.down = False

    def script(self, *steps):
        with self._lock:
            self._steps.extend(steps)

    def events(self):
        """The payloads of every event item received, in arrival order."""
        with self._lock:
            return [i["payload"] for e in self.envelopes for i in e["items"] if i["header"].get("type") == "event"]

    def _next_step(self):
        with self._lock:
            if self.down:
                return {"close": True}
            if not self._steps:
                return {}
            s = self._steps.pop(0)
            return {"status": s} if isinstance(s, int) else dict(s)


class _Handler(JsonHandler):
    fake = None

    def _key(self, query):
        m = AUTH_KEY.search(self.headers.get("X-Sentry-Auth") or "")
        if m:
            return m.group(1)
        values = urllib.parse.parse_qs(query).get("sentry_key")
        return values[0] if values else None

    def _dispatch(self):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if url.path.startswith("/_fake/"):
            return self._control(url.path, body)
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": [[k, v] for k, v in self.headers.items()], "at": time.time(),
                  "body": body.decode("utf-8", "replace")}
        with fake._lock:
            fake.requests.append(record)
        step = fake._next_step()
        if step.get("delay"):
            fake._stopping.wait(float(step["delay"]))
        if step.get("close"):
            return self._drop()
        m = ENVELOPE.match(url.path)
        if self.command != "POST" or not m or m.group(1) != fake.project:
            return self._send(404, {"detail": "not found"})
        if self._key(url.query) != fake.key:
            return self._send(401, {"detail": "bad sentry_key"})
        status = step.get("status")
        if status is not None and not 200 <= status < 300:
            return self._send(status, {"detail": "scripted %d" % status})
        try:
            envelope = parse_envelope(body)
        except (ValueError, UnicodeDecodeError) as e:
            return self._send(400, {"detail": "bad envelope: %s" % e})
        kept = {"header": envelope["header"],
                "items": [{"header": i["header"], "payload": _payload_value(i)} for i in envelope["items"]]}
        with fake._lock:
            fake.envelopes.append(kept)
        self._send(status or 200, {"id": envelope["header"].get("event_id")})

    def _control(self, path, body):
        fake = self.fake

        def set_down(d):
            fake.down = bool(d.get("down", True))

        return self._control_table(path, body, {
            "/_fake/requests": lambda: fake.requests,
            "/_fake/envelopes": lambda: fake.envelopes,
        }, {
            "/_fake/script": lambda d: fake.script(*d["steps"]),
            "/_fake/down": set_down,
            "/_fake/reset": lambda d: fake.reset(),
        }, "detail")

    do_GET = do_POST = do_PUT = _dispatch


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--key", default="sentry-public-key")
    parser.add_argument("--project", default="42")
    args = parser.parse_args(argv)
    fake = FakeSentry(key=args.key, project=args.project)
    return serve_until_stopped(fake, str(fake.port), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
