"""A loopback HTTP server that answers every request with one scripted
reply, as a broken or hostile service might: a body that never ends, or a
Content-Length that promises far more than is sent. It records what was
asked and closes each connection after its reply."""
import socket
import threading

ENDLESS_PIECE = b'{"data":[' + b'"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",' * 1024
# Where an "endless" body gives up after all: far past any bound velmora
# keeps, and short of what would harm the machine should a client hold it.
ENDLESS_BYTES = 256 << 20


class _LoopbackServer:
    """What both servers share: a listening socket on loopback, a thread a
    connection, the requests asked (method, path) and a stop."""

    def __init__(self):
        self.requests = []          # (method, path)
        self._lock = threading.Lock()
        self._stopped = threading.Event()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stopped.set()
        try:
            self._sock.close()
        except OSError:
            pass

    def paths(self):
        with self._lock:
            return [p for _, p in self.requests]

    def _accept(self):
        while not self._stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                asked = self._read_request(conn)
                if asked is None:
                    return
                with self._lock:
                    self.requests.append(asked)
                self._answer(conn, asked)
            except OSError:
                pass  # the client hung up: what an endless or paused reply may meet

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return None
            data += piece
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(rest) < length:
            piece = conn.recv(65536)
            if not piece:
                break
            rest += piece
        return method, path


class ScriptedHttp(_LoopbackServer):
    """Every request gets `status` with `headers`, then `body`; or, with
    `endless`, pieces of a JSON-looking body until the client hangs up (or
    ENDLESS_BYTES have gone). A
    `content_length` is announced as given, whatever the body's size."""

    def __init__(self, status=200, body=b"", endless=False, content_length=None, headers=()):
        self.status, self.body, self.endless = status, body, endless
        self.content_length, self.headers = content_length, list(headers)
        self.bytes_sent = 0
        super().__init__()

    def _answer(self, conn, asked):
        head = "HTTP/1.1 %d Scripted\r\nConnection: close\r\nContent-Type: application/json\r\n" % self.status
        head += "".join("%s: %s\r\n" % h for h in self.headers)
        if self.content_length is not None:
            head += "Content-Length: %d\r\n" % self.content_length
        conn.sendall(head.encode() + b"\r\n" + self.body)
        while self.endless and not self._stopped.is_set() and self.bytes_sent < ENDLESS_BYTES:
            conn.sendall(ENDLESS_PIECE)
            with self._lock:
                self.bytes_sent += len(ENDLESS_PIECE)


class PiecewiseHttp(_LoopbackServer):
    """A loopback server whose replies a test writes byte for byte, in time:
    `reply(method, path)` gives the pieces of one connection's answer, each
    bytes (sent at once) or a number (a pause of that many seconds), from a
    list or a generator that never ends. The connection closes after the
    last piece, or once the client hangs up. Records what was asked."""

    def __init__(self, reply):
        self.reply = reply
        super().__init__()

    def _answer(self, conn, asked):
        for piece in self.reply(*asked):
            if self._stopped.is_set():
                return
            if isinstance(piece, (int, float)):
                self._stopped.wait(piece)
            else:
                conn.sendall(piece)
