"""The reporter's socket path end to end: a run-directory socket path of up
to 100 bytes is kept, a longer one moves to the temporary directory with a
notice on standard error."""
import os
import socket
import subprocess
import tempfile
import time

import pytest

import velmora_proc

RUN_ID = "a1b2c3d4"
SOCK = "/reporter.sock"


def run_reporter(home, run_dir, tmpdir):
    """Starts an offline reporter, connects where it listens and hangs up,
    which ends it; returns its status, its standard error and the socket
    path it listened on."""
    env = {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k", "TMPDIR": tmpdir}
    proc = velmora_proc.spawn(["reporter", "-d", run_dir, "-r", RUN_ID], home, env=env,
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    candidates = [run_dir + SOCK, os.path.join(tmpdir, f"velmora-{RUN_ID}.sock")]
    try:
        deadline = time.monotonic() + 20
        listening = None
        while listening is None and time.monotonic() < deadline and proc.poll() is None:
            listening = next((p for p in candidates if os.path.exists(p)), None)
            time.sleep(0.01)
        assert listening, "the reporter never listened"
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(listening)
        status = proc.wait(timeout=20)
        return status, proc.stderr.read().decode(), listening
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
        proc.stderr.close()


@pytest.mark.parametrize("length", [100, 101])
def test_socket_path_limit_is_one_hundred_bytes(length):
    with tempfile.TemporaryDirectory(dir="/tmp") as home, \
            tempfile.TemporaryDirectory(dir="/tmp") as tmpdir:
        base = os.path.join(home, "r")
        run_dir = base + "d" * (length - len(base) - len(SOCK))
        assert len((run_dir + SOCK).encode()) == length
        status, err, listening = run_reporter(home, run_dir, tmpdir)
        assert status == 0, err
        fallback = os.path.join(tmpdir, f"velmora-{RUN_ID}.sock")
        notice = f"velmora: socket path too long ({length} bytes), falling back to {fallback}\n"
        if length <= 100:
            assert listening == run_dir + SOCK
            assert "socket path too long" not in err
        else:
            assert listening == fallback
            assert notice in err
