"""Fixtures of the account commands' end-to-end tests: a temporary HOME, and
one fake ingest service per module seen through its key-check endpoint."""
import socket
import tempfile

import pytest

from fake_ingest import FakeIngest


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as d:
        yield d


class VerifyKeyEndpoint:
    """The fake ingest service seen through its key-check endpoint."""

    def __init__(self, fake):
        self.fake = fake
        self.port = fake.port
        self.host = f"127.0.0.1:{fake.port}"

    def reply(self, status, body):
        self.fake.script("/ingest/verify-key", {"status": status, "body": body})

    @property
    def requests(self):
        return self.fake.requests_to("/ingest/verify-key")


@pytest.fixture(scope="module")
def fake_ingest():
    with FakeIngest() as fake:
        yield fake


@pytest.fixture
def server(fake_ingest):
    fake_ingest.reset()
    return VerifyKeyEndpoint(fake_ingest)


@pytest.fixture
def closed_port():
    """A local port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
