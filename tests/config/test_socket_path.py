"""The reporter's socket path end to end: a run-directory socket path of up
to 100 bytes is kept, a longer one moves to the temporary directory with a
notice on standard error."""
import glob
import os
import socket
import subprocess
import tempfile
import time

import pytest

import velmora_proc

RUN_ID = "a1b2c3d4"
SOCK = "/reporter.sock"


def run_reporter(home, run_dir, tmpdir, meanwhile=None):
    """Starts an offline reporter, connects where it listens and hangs up,
    which ends it; returns its status, its standard error and the socket
    path it listened on. `meanwhile(path)` runs once it listens, before the
    connection."""
    env = {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k", "TMPDIR": tmpdir}
    proc = velmora_proc.spawn(["reporter", "-d", run_dir, "-r", RUN_ID], home, env=env,
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        listening = None
        while listening is None and time.monotonic() < deadline and proc.poll() is None:
            candidates = [run_dir + SOCK] + glob.glob(os.path.join(tmpdir, f"velmora-{RUN_ID}-*", "sock"))
            listening = next((p for p in candidates if os.path.exists(p)), None)
            time.sleep(0.01)
        assert listening, "the reporter never listened"
        if meanwhile:
            meanwhile(listening)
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
        if length <= 100:
            assert listening == run_dir + SOCK
            assert "socket path too long" not in err
        else:
            # A folder of its own, which only this user can enter.
            folder = os.path.dirname(listening)
            assert os.path.dirname(folder) == tmpdir
            assert os.path.basename(folder).startswith(f"velmora-{RUN_ID}-")
            notice = f"velmora: socket path too long ({length} bytes), falling back to {listening}\n"
            assert notice in err


CONNECT = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print(type(e).__name__)
    sys.exit(3)
s.sendall(b"\\x00\\x00\\x00\\x01\\xc0")
s.close()
"""


def test_another_user_can_neither_catch_nor_reach_the_fallback_socket(other_user):
    with tempfile.TemporaryDirectory(dir="/tmp") as home, \
            tempfile.TemporaryDirectory(dir="/tmp") as tmpdir:
        os.chmod(tmpdir, 0o1777)  # shared, like /tmp
        # What the other user prepares first: the names a predictable
        # fallback would have used.
        for name in (f"velmora-{RUN_ID}.sock", f"velmora-{RUN_ID}"):
            r = subprocess.run(["runuser", "-u", other_user, "--", "mkdir", os.path.join(tmpdir, name)],
                               capture_output=True)
            assert r.returncode == 0, r.stderr.decode()
        run_dir = os.path.join(home, "r" + "d" * 100)
        tries = []

        def try_as_other_user(path):
            tries.append(subprocess.run(["runuser", "-u", other_user, "--", "/usr/bin/python3", "-c", CONNECT, path],
                                        capture_output=True, text=True))

        status, err, listening = run_reporter(home, run_dir, tmpdir, meanwhile=try_as_other_user)
        assert status == 0, err
        assert os.path.dirname(os.path.dirname(listening)) == tmpdir
        [attempt] = tries
        assert attempt.returncode == 3, attempt.stdout + attempt.stderr
        assert attempt.stdout.strip() == "PermissionError"
        # The run's own connection was the one served: the reporter ended
        # when it hung up, and no stranger's frame reached the log.
        with open(os.path.join(run_dir, "logs", "debug.log")) as f:
            log = f.read()
        assert "SDK connected" in log
