"""Helpers of the online reporter's end-to-end tests: a reporter started by
the SDK simulator against the fake ingest service, and ways to wait on it."""
import os
import tempfile

import pytest

import velmora_proc
import waiting
from fake_ingest import FakeIngest
from sdk_sim import SdkSim

RUN_ID = "abcd1234"


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as d:
        yield d


@pytest.fixture
def fake():
    with FakeIngest() as f:
        yield f


def start(home, fake, extra_env=None, run_dir=None, **kw):
    env = velmora_proc.clean_env(home, {"VELMORA_HOST": fake.url, "VELMORA_API_KEY": "k",
                                        **(extra_env or {})})
    run_dir = run_dir or os.path.join(home, "run")
    return SdkSim.start(velmora_proc.VELMORA_BIN, run_dir, RUN_ID, env=env, **kw)


def wait_for(predicate, timeout=15.0, what="condition"):
    """The shared wait, with the shorter default a reporter run needs."""
    return waiting.wait_for(predicate, timeout, what)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


def run_file(sim, *parts):
    return os.path.join(sim.run_dir, *parts)


def registered(sim):
    """Waits until the run's init.status reports success."""
    wait_for(lambda: os.path.exists(run_file(sim, "init.status")), what="init.status")
    assert read_text(run_file(sim, "init.status")).startswith('{"ok":true')


def log_lines(sim):
    """The messages of debug.log, without their time and level prefix."""
    return [line for line in sim.debug_log().splitlines() if line]


def logged(sim, text):
    return any(text in line for line in log_lines(sim))


def ingest_paths(fake):
    """The request paths in arrival order, presigned PUTs left out."""
    return [r.path for r in fake.requests if not r.path.startswith("/_upload/")]
