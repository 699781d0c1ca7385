"""How the read client meets the network: refused connections, silence,
long downloads that keep flowing, and redirects that must not carry the key
to another origin."""
import os
import socket
import tempfile
import time

import pytest

from fake_read_api import FakeReadApi
from read_api_env import API_KEY, run


@pytest.fixture
def fake():
    with FakeReadApi() as f:
        yield f


def test_refused_connection(fake):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    r = run(["get", "projects"], None, env={"VELMORA_API_KEY": "k",
                                            "VELMORA_METADATA_URL": f"http://127.0.0.1:{port}/"})
    assert r.status == 1
    assert r.err == (f'Error: "Request failed: error sending request for url '
                     f'(http://127.0.0.1:{port}/v1/metadata/projects): connection refused"\n')


def test_ten_seconds_of_silence_fail_and_no_file_is_written(fake):
    fake.route("POST", "/v1/metrics/query", {"delay": 13, "body": b"late"})
    with tempfile.TemporaryDirectory() as d:
        start = time.monotonic()
        r = run(["export", "velmora", "r1"], fake, cwd=d)
        took = time.monotonic() - start
        assert r.status == 1
        assert r.err.startswith('Exporting 1 run(s) in parquet format...\nError: "Request failed: error sending '
                                'request for url (')
        assert 9.5 < took < 12.5
        assert os.listdir(d) == []


def test_a_body_still_flowing_after_ten_seconds_completes(fake):
    chunks = [(b"x" * 1000, 0)] + [(b"y" * 1000, 1.5)] * 8   # 12 s in all, never 10 s silent
    fake.route("POST", "/v1/metrics/query", {"chunks": chunks})
    with tempfile.TemporaryDirectory() as d:
        start = time.monotonic()
        r = run(["export", "velmora", "r1", "-o", "data.bin"], fake, cwd=d)
        assert r.status == 0, r.err
        assert time.monotonic() - start > 11
        assert os.path.getsize(os.path.join(d, "data.bin")) == 9000


def test_redirect_to_another_origin_drops_the_key(fake):
    with FakeReadApi() as other:
        other.route("GET", "/elsewhere/projects", {"body": {"data": [{"name": "moved"}]}})
        fake.route("GET", "/v1/metadata/projects", {"redirect": other.url + "/elsewhere/projects"})
        fake.route("GET", "/v1/metadata/runs", {"redirect": "/meta/v1/metadata/runs-moved"})
        fake.route("GET", "/v1/metadata/runs-moved", {"body": {"data": []}})
        r = run(["get", "projects"], fake)
        assert (r.status, r.text) == (0, "moved\n")
        [first] = fake.requests
        [second] = other.requests
        assert first.header("Authorization") == "Bearer " + API_KEY
        assert second.header("Authorization") is None
        # Within the same origin the key goes along.
        r = run(["get", "runs"], fake)
        assert r.err == "No runs found.\n"
        assert fake.requests[-1].path.endswith("/runs-moved")
        assert fake.requests[-1].header("Authorization") == "Bearer " + API_KEY
