"""A standard output closed when velmora starts: a command whose product is
what it prints fails before it asks anything, however the output is named,
rather than report success for data that went nowhere; every other command
runs as it would with standard output open, and no file it opens takes the
closed stream's place. An output named after any standard stream closed at
the start (standard input and error too) is refused the same way."""
import os
import subprocess
import sys

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from waiting import scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sync"))
from run_dir_fixtures import RunDir  # noqa: E402

CLOSED = 'Error: "Failed to write standard output: Bad file descriptor (os error 9)"\n'


def run_closed(args, home, env, close="1"):
    """velmora with the descriptors in `close` closed: its status, stdout and
    stderr (of those still open)."""
    redirect = " ".join(f"{fd}>&-" for fd in close.split())
    p = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", velmora_proc.VELMORA_BIN, *args],
                       env=velmora_proc.clean_env(home, env), cwd=home, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=scaled(60))
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


@pytest.mark.parametrize("args,notice", [
    (["export", "velmora", "r1", "-o", "-"], "Exporting 1 run(s) in parquet format...\n"),
    (["export", "velmora", "r1", "-o", "/dev/stdout"], "Exporting 1 run(s) in parquet format...\n"),
    (["export", "velmora", "r1", "-o", "/dev/fd/1"], "Exporting 1 run(s) in parquet format...\n"),
    (["export", "velmora", "r1", "-o", "/proc/self/fd/1"], "Exporting 1 run(s) in parquet format...\n"),
    (["get", "metrics", "--runs", "r1"], ""),
    (["get", "metrics", "--runs", "r1", "--format", "parquet", "-o", "/dev/stdout"], ""),
    (["get", "metric", "r1", "loss", "--format", "json"], ""),
    (["get", "metric", "r1", "loss", "--resolution", "raw"], ""),
    (["get", "runs"], ""),
    (["get", "projects", "--format", "json"], ""),
    (["get", "incidents"], ""),
    (["monitor", "watch", "--once"], ""),
])
def test_a_command_that_prints_its_product_fails_before_any_request(fake, tmp_path, args, notice):
    fake.route("POST", "/v1/metrics/query", {"body": b"PAR1data"})
    fake.route("GET", "/v1/metadata/runs", {"body": {"data": []}})
    fake.route("GET", "/v1/metadata/projects", {"body": {"data": []}})
    status, _, err = run_closed(args, str(tmp_path), service_env(fake))
    assert (status, err) == (1, notice + CLOSED)
    assert fake.requests == []
    assert sorted(os.listdir(tmp_path)) == []


JSON_NOTICE = "Exporting 1 run(s) in json format...\n"


@pytest.mark.parametrize("close,target,link", [
    ("2", "/dev/stderr", False),
    ("2", "/dev/fd/2", False),
    ("2", "/proc/self/fd/2", False),
    ("2", "/proc/thread-self/fd/2", False),
    ("0", "/dev/stdin", False),
    ("0", "/dev/fd/0", False),
    ("0", "/proc/self/fd/0", False),
    ("0", "/proc/thread-self/fd/0", True),
    ("1", "/dev/stdout", True),
    ("0 2", "/dev/fd/2", True),
])
@pytest.mark.parametrize("command", [
    ["export", "velmora", "r1", "--format", "json", "-o"],
    ["get", "metrics", "--runs", "r1", "-o"],
])
def test_a_closed_standard_stream_is_refused_as_a_target_however_it_is_named(fake, tmp_path, close, target,
                                                                          link, command):
    fake.route("POST", "/v1/metrics/query", {"body": b"[]"})
    home = tmp_path / "home"
    home.mkdir()
    if link:
        # A link of the user's own (and a link to that link) leads there too.
        os.symlink(target, tmp_path / "stream")
        os.symlink(tmp_path / "stream", tmp_path / "to-stream")
        target = str(tmp_path / "to-stream")
    status, _, err = run_closed(command + [target], str(home), service_env(fake), close=close)
    notice = JSON_NOTICE if command[0] == "export" else ""
    assert (status, err) == (1, "" if "2" in close.split() else notice + CLOSED)
    assert fake.requests == []
    assert os.listdir(home) == []


def test_an_open_stream_is_written_while_another_is_closed(fake, tmp_path):
    fake.route("POST", "/v1/metrics/query", {"body": b"PAR1data"})
    status, out, err = run_closed(["export", "velmora", "r1", "-o", "/dev/fd/1"], str(tmp_path),
                                  service_env(fake), close="0 2")
    assert (status, out, err) == (0, "PAR1data", "")


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["get", "--help"], ["help", "export"]])
def test_help_and_version_fail_with_standard_output_closed(tmp_path, args):
    status, out, err = run_closed(args, str(tmp_path), {})
    assert (status, err) == (1, CLOSED)
    opened, out, err = run_closed(args, str(tmp_path), {}, close="")
    assert opened == 0 and out and err == ""


def test_a_file_target_does_not_need_standard_output(fake, tmp_path):
    fake.route("POST", "/v1/metrics/query", {"body": b"PAR1data"})
    status, _, err = run_closed(["export", "velmora", "r1", "-o", "out.parquet"], str(tmp_path),
                                service_env(fake))
    assert status == 0, err
    assert err.endswith("Wrote 8 bytes to out.parquet\n"), err
    assert (tmp_path / "out.parquet").read_bytes() == b"PAR1data"


def _contents(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                out[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return out


def test_sync_runs_as_it_would_with_standard_output_open(tmp_path):
    env = {"VELMORA_API_KEY": "k", "VELMORA_HOST": "http://127.0.0.1:9"}
    outcomes = {}
    for name, close in (("a", ""), ("b", "1"), ("c", "0 1 2")):
        home = tmp_path / name
        home.mkdir()
        failing = RunDir(str(home / ".velmora"), name="run-bad", run_id="badbad00")
        failing.metadata()  # no reporter pid and no pending finish
        RunDir(str(home / ".velmora"), name="run-done", run_id="d0d0d0d0").metadata(sync_completed_at_ms=1)
        outcomes[close] = run_closed(["sync", "--all"], str(home), env, close=close)
        # What was meant for a closed stream went into no file velmora opened.
        for name, data in _contents(home).items():
            assert b"Scanning" not in data and b"Failed to sync" not in data, name
    status, out, err = outcomes[""]
    assert status == 1 and "Scanning" in out and "Failed to sync run-bad" in out, err
    assert outcomes["1"] == (status, "", err)
    assert outcomes["0 1 2"] == (status, "", "")
