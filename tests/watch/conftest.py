"""Fixtures of the Convex-backed commands' end-to-end tests: the fake
backend, a home directory and a live `velmora` process read line by line."""
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from fake_convex import FakeConvex
from velmora_proc import spawn
from waiting import scaled

API_KEY = "vk_test_secret_0123456789"


@pytest.fixture
def fake():
    with FakeConvex() as f:
        yield f


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as d:
        yield d


def env_for(fake, **extra):
    env = {"VELMORA_HOST": "127.0.0.1:%d" % fake.port, "VELMORA_API_KEY": API_KEY}
    env.update(extra)
    return env


class Live:
    """A running velmora whose standard output and error are read as lines."""

    def __init__(self, args, home, env):
        self.proc = spawn(args, home, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
        self.out = queue.Queue()
        self.err = queue.Queue()
        self.err_lines = []
        for stream, q in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, q), daemon=True).start()

    @staticmethod
    def _pump(stream, q):
        for line in iter(stream.readline, b""):
            q.put(line.decode())
        q.put(None)

    def line(self, timeout=10.0):
        got = self.out.get(timeout=scaled(timeout))
        assert got is not None, "standard output ended; stderr: %r" % self.stderr_so_far()
        return got.rstrip("\n")

    def lines(self, n, timeout=10.0):
        return [self.line(timeout) for _ in range(n)]

    def err_line(self, timeout=10.0):
        got = self.err.get(timeout=scaled(timeout))
        assert got is not None, "standard error ended"
        self.err_lines.append(got)
        return got.rstrip("\n")

    def stderr_so_far(self):
        while True:
            try:
                got = self.err.get_nowait()
            except queue.Empty:
                break
            if got is not None:
                self.err_lines.append(got)
        return "".join(self.err_lines)

    def no_output_for(self, seconds):
        try:
            got = self.out.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError("unexpected output: %r" % got)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=scaled(10))

    def wait(self, timeout=10):
        return self.proc.wait(timeout=scaled(timeout))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def live(home):
    started = []

    def start(args, env):
        w = Live(args, home, env)
        started.append(w)
        return w
    yield start
    for w in started:
        w.close()
