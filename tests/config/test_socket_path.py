"""The reporter's socket path end to end: a run-directory socket path of up
to 100 bytes is kept, a longer one moves to the temporary directory with a
notice on standard error."""
import fcntl
import glob
import json
import os
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

import velmora_proc

RUN_ID = "a1b2c3d4"
SOCK = "/reporter.sock"


def wait_listening(proc, run_dir, tmpdir, before=None):
    """The socket path the reporter listens on, once it does. Meanwhile a
    `socket.path` in the run directory must never name a socket that is not
    there yet: the SDK would try to connect to nothing. `before` is an
    earlier reporter's socket, which the new one removes."""
    redirect = os.path.join(run_dir, "socket.path")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(redirect) as f:
                named = f.read()
        except FileNotFoundError:
            named = before
        if named != before:
            assert stat.S_ISSOCK(os.stat(named).st_mode), "socket.path written before the socket was bound"
        candidates = [run_dir + SOCK] + glob.glob(os.path.join(tmpdir, f"velmora-{RUN_ID}-*", "sock"))
        listening = next((p for p in candidates if p != before and os.path.exists(p)), None)
        if listening:
            return listening
        time.sleep(0.002)
    raise AssertionError("the reporter never listened")


def connect(path):
    """A connection to the reporter; the socket file appears at bind, a
    moment before the reporter listens."""
    deadline = time.monotonic() + 20
    while True:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            return s
        except ConnectionRefusedError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def start_reporter(home, run_dir, tmpdir):
    env = {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k", "TMPDIR": tmpdir, "XDG_RUNTIME_DIR": None}
    return velmora_proc.spawn(["reporter", "-d", run_dir, "-r", RUN_ID], home, env=env,
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)


def stop_reporter(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    proc.stdin.close()
    proc.stderr.close()


def run_reporter(home, run_dir, tmpdir, meanwhile=None, before=None):
    """Starts an offline reporter, connects where it listens and hangs up,
    which ends it; returns its status, its standard error and the socket
    path it listened on. `meanwhile(path)` runs once it listens, before the
    connection."""
    proc = start_reporter(home, run_dir, tmpdir)
    try:
        listening = wait_listening(proc, run_dir, tmpdir, before)
        if meanwhile:
            meanwhile(listening)
        connect(listening).close()
        status = proc.wait(timeout=20)
        return status, proc.stderr.read().decode(), listening
    finally:
        stop_reporter(proc)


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
            folder = os.path.dirname(listening)
            assert os.path.dirname(folder) == tmpdir
            assert os.path.basename(folder).startswith(f"velmora-{RUN_ID}-")
            notice = f"velmora: socket path too long ({length} bytes), falling back to {listening}\n"
            assert notice in err
            # Its folder, made for this run only, went with the reporter's
            # socket, and `socket.path` (checked while it listened) with it.
            assert not os.path.exists(folder)
            assert not os.path.exists(os.path.join(run_dir, "socket.path"))


def test_the_fallback_folder_is_private_and_stays_with_its_socket_after_ctrl_c():
    with tempfile.TemporaryDirectory(dir="/tmp") as home, \
            tempfile.TemporaryDirectory(dir="/tmp") as tmpdir:
        run_dir = os.path.join(home, "r" + "d" * 100)
        proc = start_reporter(home, run_dir, tmpdir)
        try:
            listening = wait_listening(proc, run_dir, tmpdir)
            folder = os.path.dirname(listening)
            st = os.lstat(folder)
            assert stat.S_ISDIR(st.st_mode)
            assert stat.S_IMODE(st.st_mode) == 0o700
            assert st.st_uid == os.geteuid()
            with connect(listening):
                wait_catching(proc.pid, signal.SIGINT)
                proc.send_signal(signal.SIGINT)
                assert proc.wait(timeout=20) == 0
            # After Ctrl-C the socket stays, and so do its folder and
            # `socket.path`; the run's next reporter removes them.
            assert stat.S_ISSOCK(os.lstat(listening).st_mode)
            with open(os.path.join(run_dir, "socket.path")) as f:
                assert f.read() == listening
        finally:
            stop_reporter(proc)
        status, err, again = run_reporter(home, run_dir, tmpdir, before=listening)
        assert status == 0, err
        assert again != listening
        assert not os.path.exists(folder)
        assert os.listdir(tmpdir) == []


def wait_catching(pid, signum):
    """Waits until the process handles the signal itself (its loop runs)
    rather than dying of it."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/status") as f:
            caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
        if caught & (1 << (signum - 1)):
            return
        time.sleep(0.01)
    raise AssertionError(f"signal {signum} never caught")


def test_a_socket_path_that_cannot_fit_anywhere_is_a_clean_error():
    with tempfile.TemporaryDirectory(dir="/tmp") as home:
        # Even the fallback folder's socket would not fit a socket address.
        tmpdir = os.path.join(home, "t" * 120)
        os.makedirs(tmpdir)
        run_dir = os.path.join(home, "r" + "d" * 100)
        r = velmora_proc.run(["reporter", "-d", run_dir, "-r", RUN_ID], home=home,
                             env={"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k", "TMPDIR": tmpdir,
                                  "XDG_RUNTIME_DIR": None})
        assert r.status == 1, r.stderr
        [report] = [line for line in r.stderr.splitlines() if line.startswith("Error: ")]
        assert "File name too long" in report
        assert report.startswith(f'Error: "Failed to listen on {tmpdir}/velmora-{RUN_ID}-'), report
        assert not os.path.exists(os.path.join(run_dir, "socket.path"))
        assert os.listdir(tmpdir) == []


def test_a_reporter_start_error_names_the_file():
    with tempfile.TemporaryDirectory(dir="/tmp") as home:
        run_dir = os.path.join(home, "run")
        # Something that is not a socket and cannot be removed where the
        # socket goes.
        os.makedirs(os.path.join(run_dir, "reporter.sock", "inside"))
        r = velmora_proc.run(["reporter", "-d", run_dir, "-r", RUN_ID], home=home,
                             env={"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
        assert r.status == 1, r.stderr
        [report] = [line for line in r.stderr.splitlines() if line.startswith("Error: ")]
        assert report == f'Error: "Failed to remove {run_dir}/reporter.sock: Is a directory (os error 21)"'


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


@pytest.mark.parametrize("case", ["killed", "lock held", "another user's"])
def test_a_socket_a_killed_reporter_left_in_its_run_folder_goes_with_its_sync(case):
    if case == "another user's" and os.geteuid() != 0:
        pytest.skip("planting another user's socket needs root")
    with tempfile.TemporaryDirectory(dir="/tmp") as home, \
            tempfile.TemporaryDirectory(dir="/tmp") as tmpdir:
        run_dir = os.path.join(home, "run")
        proc = start_reporter(home, run_dir, tmpdir)
        try:
            assert wait_listening(proc, run_dir, tmpdir) == run_dir + SOCK
            proc.kill()  # bound and listening, the lock held: killed there
            proc.wait()
        finally:
            stop_reporter(proc)
        os.makedirs(os.path.join(run_dir, "files"), exist_ok=True)
        with open(os.path.join(run_dir, "files", "velmora-metadata.json"), "w") as f:
            json.dump({"run_id": RUN_ID, "reporter_pid": proc.pid}, f)
        holder = None
        if case == "lock held":  # as a live reporter holds it
            holder = open(os.path.join(run_dir, "reporter.sock.lock"), "a")
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if case == "another user's":
            os.lchown(run_dir + SOCK, 4242, 4242)
        try:
            # Without a key the sync ends right after its clean-up.
            r = velmora_proc.run(["sync", run_dir], home=home, env={"TMPDIR": tmpdir, "XDG_RUNTIME_DIR": None})
            assert "No API key" in r.stderr + r.stdout, r.stderr + r.stdout
        finally:
            if holder:
                holder.close()
        socket_kept = os.path.lexists(run_dir + SOCK)
        assert socket_kept == (case != "killed")
        assert os.path.isfile(os.path.join(run_dir, "reporter.sock.lock"))
