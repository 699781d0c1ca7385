"""What the fakes written for the import job share: one threaded HTTP
server on 127.0.0.1 with a stop event for late replies, used in-process as
a context manager, and the process side for C++ tests: announce the port
through a file (written whole, then renamed), then serve until SIGTERM or
SIGINT, or until the parent that started us is gone."""

import http.server
import os
import signal
import threading


class _Server(http.server.ThreadingHTTPServer):
    request_queue_size = 128
    daemon_threads = True


class LocalFake:
    """Base of a fake: call _serve(handler_class) once its state is set."""

    def _serve(self, handler):
        self._stopping = threading.Event()
        self._server = _Server(("127.0.0.1", 0), handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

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
