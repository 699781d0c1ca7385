"""Running velmora against the fake read services: the three service URLs
are distinct prefixes of one fake, some with trailing slashes, so every test
also checks that each request goes to the right service with one slash
before /v1."""
import os
import subprocess
import tempfile

import pytest

import velmora_proc
from fake_read_api import FakeReadApi

API_KEY = "k-123"
PREFIXES = {"metadata": "/meta", "assets": "/a/b", "metrics": "/m"}


def service_env(fake, api_key=API_KEY):
    return {
        "VELMORA_API_KEY": api_key,
        "VELMORA_METADATA_URL": fake.url + PREFIXES["metadata"] + "///",
        "VELMORA_ASSETS_URL": fake.url + PREFIXES["assets"],
        "VELMORA_METRICS_URL": fake.url + PREFIXES["metrics"] + "/",
        "VELMORA_HOST": "127.0.0.1:1",
    }


class Ran:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out          # bytes
        self.err = err.decode(errors="replace")

    @property
    def text(self):
        return self.out.decode()


def run(args, fake=None, cwd=None, env=None, timeout=60):
    """velmora with the fake's URLs; stdout kept as bytes."""
    with tempfile.TemporaryDirectory() as home:
        extra = service_env(fake) if fake is not None else {}
        extra.update(env or {})
        p = subprocess.run([velmora_proc.VELMORA_BIN, *args], env=velmora_proc.clean_env(home, extra),
                           stdin=subprocess.DEVNULL, capture_output=True, cwd=cwd or home, timeout=timeout)
        return Ran(p.returncode, p.stdout, p.stderr)


@pytest.fixture(scope="module")
def module_fake():
    with FakeReadApi() as fake:
        yield fake


@pytest.fixture
def fake(module_fake):
    """One fake per test module, its script and log emptied for each test."""
    module_fake.reset()
    return module_fake
