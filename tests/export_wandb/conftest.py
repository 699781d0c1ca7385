"""Fixtures of the W&B export's end-to-end tests: the fake W&B, a temporary
HOME that is also the working folder, and a runner of `velmora export wandb`
pointed at the fake."""
import os
import subprocess
import tempfile

import pytest

import velmora_proc
from fake_wandb import FakeWandb

KEY = "wandb-test-key-7f3a"
ORACLE = os.path.join(velmora_proc.SOURCE_DIR, "tests", "oracle")


@pytest.fixture
def fake():
    with FakeWandb(key=KEY) as f:
        yield f


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as d:
        yield d


def export_args(fake, *extra, entity="E", project="P", key=KEY):
    args = ["export", "wandb", "--entity", entity, "--project", project, "--base-url", fake.url]
    if key is not None:
        args += ["--api-key", key]
    return args + list(extra)


def run_export(fake, home, *extra, env=None, timeout=120, **kw):
    return velmora_proc.run(export_args(fake, *extra, **kw), home=home, env=env, timeout=timeout)


def spawn_export(fake, home, *extra, env=None, **kw):
    return velmora_proc.spawn(export_args(fake, *extra, **kw), home, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def history_segments(count, rows=200):
    """`count` history segments written by DuckDB, as bytes."""
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["node", os.path.join(ORACLE, "make_history_segments.mjs"), d, str(count), str(rows)],
                       check=True, cwd=ORACLE, timeout=120)
        out = []
        for i in range(count):
            with open(os.path.join(d, "seg_%d.parquet" % i), "rb") as f:
                out.append(f.read())
        return out


def duck_reading(path):
    """DuckDB's reading (types and rows) of a Parquet file."""
    r = subprocess.run(["node", os.path.join(ORACLE, "make_history_fixtures.mjs"), "--dump", path],
                       check=True, capture_output=True, cwd=ORACLE, timeout=120)
    return r.stdout.decode()


def sqlite(db, sql):
    """Debian's sqlite3 CLI on the checkpoint: rows as lists of texts."""
    r = subprocess.run(["sqlite3", "-separator", "|", db, sql], check=True, capture_output=True,
                       timeout=60)
    return [line.split("|") for line in r.stdout.decode().splitlines()]


def jq(path, program):
    r = subprocess.run(["jq", "-c", program, path], check=True, capture_output=True, timeout=60)
    return r.stdout.decode().strip()


def tree(root):
    """Every file below root (relative path -> bytes), the checkpoint aside."""
    out = {}
    for d, _, files in os.walk(root):
        for name in files:
            if name.startswith(".velmora-export-checkpoint.db"):
                continue
            p = os.path.join(d, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out
