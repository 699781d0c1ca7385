"""What every fake shares: threaded HTTP servers on 127.0.0.1 (or a host
and port of the test's choosing) with a stop event for late replies, replies
held for as long as the client lives, used in-process as a context manager,
and the process side for C++ tests:
announce the port through a file (written whole, then renamed), then serve
until SIGTERM or SIGINT, or until the parent that started us is gone."""

import http.server
import json
import os
import select
import signal
import socket
import threading


class _Server(http.server.ThreadingHTTPServer):
    # The standard listen backlog of five drops connection attempts when
    # many uploads open at once, which would cap the concurrency under test.
    request_queue_size = 128
    daemon_threads = True
    allow_reuse_address = True


class RecordedRequest:
    """What a fake's recorded request answers about itself (the dataclass
    that inherits it has `headers` as (name, value) pairs and `body`)."""

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    @property
    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None


class JsonHandler(http.server.BaseHTTPRequestHandler):
    """A quiet HTTP/1.1 handler that answers JSON (or text as it stands)."""

    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body):
        data = body.encode("utf-8") if isinstance(body, str) else json.dumps(body).encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _control_table(self, path, body, reads, actions, missing_key):
        """Answers a /_fake/ control request under the fake's lock: a path of
        `reads` returns what its function gives; one of `actions` is called
        with the request's JSON and answers {"ok": true}."""
        fake = self.fake
        d = json.loads(body.decode("utf-8")) if body else {}
        with fake._lock:
            if path in reads:
                return self._send(200, reads[path]())
            action = actions.get(path)
            if action is None:
                return self._send(404, {missing_key: "no such control endpoint"})
            action(d)
        return self._send(200, {"ok": True})

    def _drop(self):
        """Closes the connection without any reply."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class LocalFake:
    """Base of a fake: call _serve(handler_class) once its state is set; a
    fake that answers on several ports calls it once for each, and `port`
    and `url` name the last one."""

    _stopping = None

    def _serve(self, handler, host="127.0.0.1", port=0):
        if self._stopping is None:
            self._stopping = threading.Event()
            self._servers = []
        server = _Server((host, port), handler)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self._servers.append(server)
        self.port = server.server_address[1]
        self.url = "http://%s:%d" % (host, self.port)
        return self.port

    def hold_reply(self, connection, released=None):
        """Keeps a reply back until `released` (an Event) is set: True then.
        False once the client has closed the connection (a killed client's
        kernel does that) or the fake stops, and the reply is never sent."""
        while not self._stopping.is_set():
            if released is not None and released.is_set():
                return True
            try:
                readable, _, _ = select.select([connection], [], [], 0.05)
                if readable and connection.recv(1, socket.MSG_PEEK) == b"":
                    return False
            except OSError:
                return False
            if readable:
                # Bytes of a next request: the client is still there.
                self._stopping.wait(0.05)
        return False

    def quiet_errors(self):
        """Drops the tracebacks of broken connections: for callers that kill
        their clients on purpose."""
        for server in self._servers:
            server.handle_error = lambda *_: None

    def stop(self):
        self._stopping.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def serve_until_stopped(fake, port_text, port_file):
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(port_text)
    os.rename(tmp, port_file)
    parent = os.getppid()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(0.5):
        if os.getppid() != parent:
            break
    fake.stop()
    return 0
