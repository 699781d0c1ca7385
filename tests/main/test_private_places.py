"""What another local user can do to the places velmora makes for itself,
tried as velmora's own user (an unprivileged uid) beside another one that
renames and plants: the reporter's fallback socket goes only where nobody
else can rename anything on the way to it, a clean-up removes only folders
that carry velmora's mark and no live process holds, and the lock files
stay the user's alone."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pytest

import velmora_proc
from fake_ingest import FakeIngest
from sdk_sim import encode, read_wal
from waiting import scaled, wait_for

USER, OTHER, GROUP = 47101, 47102, 47100
RUN_ID = "a1b2c3d4"
MARK = ".velmora-mark"
KEPT = b"the user's only copy\n"


def as_uid(uid, args):
    return ["setpriv", f"--reuid={uid}", f"--regid={GROUP}", "--clear-groups", "--", *args]


def run_as(uid, args, check=True, **kw):
    r = subprocess.run(as_uid(uid, args), capture_output=True, text=True, **kw)
    if check:
        assert r.returncode == 0, r.stdout + r.stderr
    return r


def py_as(uid, code, *args, check=True):
    return run_as(uid, [sys.executable, "-c", code, *args], check=check)


class Place:
    """A folder for one test: `home` (the user's own, 0700), `scratch` (a
    shared folder anyone may rename in: 0777, no sticky bit) and the
    environment velmora runs with as the user."""

    def __init__(self, base):
        self.base = base
        os.chmod(base, 0o755)
        self.home = self.mkdir("home", 0o700, USER)
        self.scratch = self.mkdir("scratch", 0o777, 0)
        self.run_dir = os.path.join(self.home, "r" + "d" * 100)
        self.env = {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k", "TMPDIR": self.home,
                    "XDG_RUNTIME_DIR": None}

    def mkdir(self, rel, mode, uid):
        path = os.path.join(self.base, rel)
        os.makedirs(path)
        os.chown(path, uid, GROUP)
        os.chmod(path, mode)
        return path

    def velmora(self, args, user=USER, umask=0o022, **kw):
        return subprocess.Popen(as_uid(user, [velmora_proc.VELMORA_BIN, *args]),
                                env=velmora_proc.clean_env(self.home, self.env), cwd=self.home,
                                preexec_fn=lambda: os.umask(umask), **kw)

    def run(self, args, user=USER, prefix=(), timeout=60):
        p = subprocess.run([*prefix, *as_uid(user, [velmora_proc.VELMORA_BIN, *args])],
                           env=velmora_proc.clean_env(self.home, self.env), cwd=self.home,
                           preexec_fn=lambda: os.umask(0o022), capture_output=True, text=True,
                           timeout=scaled(timeout))
        return p


@pytest.fixture
def place():
    if os.geteuid() != 0:
        pytest.skip("running velmora as one uid beside another needs root")
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is not installed")
    base = tempfile.mkdtemp(prefix="velmora-places-", dir="/tmp")
    try:
        p = Place(base)
        if run_as(USER, ["test", "-x", velmora_proc.VELMORA_BIN], check=False).returncode != 0:
            pytest.skip("the velmora binary cannot be run by another uid here")
        yield p
    finally:
        shutil.rmtree(base, ignore_errors=True)


# --- the reporter's fallback socket -------------------------------------------

SDK = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(open(sys.argv[1]).read())
s.sendall(bytes.fromhex(sys.argv[2]))
s.close()
"""


def start_reporter(place, prefix=()):
    """The run's reporter, as the user (under `prefix`, run as the user)."""
    os.makedirs(os.path.join(place.run_dir, "files"), exist_ok=True)
    os.chown(place.run_dir, USER, GROUP)
    os.chown(os.path.join(place.run_dir, "files"), USER, GROUP)
    return subprocess.Popen(as_uid(USER, [*prefix, velmora_proc.VELMORA_BIN, "reporter", "-d", place.run_dir,
                                          "-r", RUN_ID]),
                            env=velmora_proc.clean_env(place.home, place.env), cwd=place.home,
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)


def listening_at(place, proc, before=None):
    """The socket the reporter names in `socket.path`, once it does (and
    names another than `before`, an earlier reporter's)."""
    redirect = os.path.join(place.run_dir, "socket.path")

    def named():
        if proc.poll() is not None:
            raise AssertionError(proc.stderr.read().decode(errors="replace"))
        text = os.path.exists(redirect) and open(redirect).read()
        return text if text != before else None

    return wait_for(named, what="the reporter's socket.path")


def sdk_run(place, proc):
    """The SDK's side, as the run's user: an init and one step of metrics,
    then it hangs up and the reporter ends."""
    frames = encode({"type": "init", "project": "p", "name": "n", "metric_names": ["loss"]}) + \
        encode({"type": "m", "s": 1, "t": 1700000001.0, "v": [0.5]})
    py_as(USER, SDK, os.path.join(place.run_dir, "socket.path"), frames.hex())
    assert proc.wait(timeout=scaled(60)) == 0, proc.stderr.read().decode(errors="replace")
    wal = read_wal(os.path.join(place.run_dir, f"run-{RUN_ID}.velmora"))
    assert [r["type"] for r in wal] == ["init", "m"]


def open_scratch_tmpdir(place):
    """The user's own 0700 TMPDIR, but in the open scratch folder: another
    user can move it away and build the same path."""
    return place.mkdir("scratch/tmp-of-user", 0o700, USER)


def linked_tmpdir(place):
    """A root-owned link to such a TMPDIR."""
    target = open_scratch_tmpdir(place)
    link = os.path.join(place.base, "tmp-link")
    os.symlink(target, link)
    return link


SOCKET_CASES = {
    # TMPDIR to set, where the socket folder must go (None: in TMPDIR
    # itself) and a command to run the reporter under.
    "a TMPDIR under an open scratch folder": (open_scratch_tmpdir, os.path.realpath("/tmp"), ()),
    "a root-owned link into an open scratch folder": (linked_tmpdir, os.path.realpath("/tmp"), ()),
    # Owners outside the namespace show as the overflow uid, which stands
    # for root and every other user alike: it counts as root's only at the
    # system's own folders (/ and /tmp here). The folder root made below
    # /tmp for the test is anyone's, so the socket goes to /tmp itself, as
    # a TMPDIR below any such folder does in a rootless container.
    "a user namespace": (lambda place: place.home, os.path.realpath("/tmp"), ("unshare", "-r", "--")),
    # Another user's sticky folder, or a folder of the user's below one:
    # that user could move the user's folder away and build the same path.
    "another user's sticky TMPDIR in a user namespace":
        (lambda place: place.mkdir("sticky-of-other", 0o1777, OTHER), os.path.realpath("/tmp"),
         ("unshare", "-r", "--")),
    "a TMPDIR below another user's sticky folder in a user namespace":
        (lambda place: (place.mkdir("sticky-of-other", 0o1777, OTHER),
                        place.mkdir("sticky-of-other/tmp-of-user", 0o700, USER))[1],
         os.path.realpath("/tmp"), ("unshare", "-r", "--")),
}


@pytest.mark.parametrize("case", SOCKET_CASES)
def test_the_fallback_socket_goes_where_nobody_else_can_rename(place, case):
    make_tmpdir, expected, prefix = SOCKET_CASES[case]
    tmpdir = make_tmpdir(place)
    place.env["TMPDIR"] = tmpdir
    if prefix and subprocess.run(as_uid(USER, [*prefix, "true"]), capture_output=True).returncode != 0:
        pytest.skip("no user namespace for an unprivileged uid here")
    proc = start_reporter(place, prefix)
    try:
        socket_path = listening_at(place, proc)
        folder = os.path.dirname(socket_path)
        assert os.path.dirname(folder) == (expected or os.path.realpath(tmpdir))
        # No link on the way: the path the SDK walks is the resolved one.
        assert os.path.realpath(socket_path) == socket_path
        assert not os.path.realpath(socket_path).startswith(place.scratch + "/")
        assert os.path.isfile(os.path.join(folder, MARK))
        sdk_run(place, proc)
        # Its socket removed at the clean end: the folder and socket.path too.
        assert not os.path.exists(folder)
        assert not os.path.exists(os.path.join(place.run_dir, "socket.path"))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("later", ["reporter", "sync"])
def test_a_killed_reporters_socket_folder_goes_with_the_next_reporter_or_sync(place, later):
    proc = start_reporter(place)
    try:
        socket_path = listening_at(place, proc)
        folder = os.path.dirname(socket_path)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    assert os.path.isdir(folder)  # nothing removes it on its own
    # A folder of the user's beside it, of the same form but unmarked, is theirs.
    mine = place.mkdir("home/velmora-" + RUN_ID + "-mine01", 0o700, USER)
    with open(os.path.join(mine, "results.csv"), "wb") as f:
        f.write(KEPT)
    if later == "reporter":
        proc = start_reporter(place)
        try:
            listening_at(place, proc, before=socket_path)
            assert not os.path.exists(folder)
        finally:
            proc.kill()
            proc.wait()
    else:
        # Its reporter gone: the folder goes before anything is replayed.
        with open(os.path.join(place.run_dir, "files", "velmora-metadata.json"), "w") as f:
            f.write('{"run_id": "%s", "reporter_pid": %d}' % (RUN_ID, proc.pid))
        with FakeIngest() as fake:
            place.env["VELMORA_HOST"] = fake.url
            place.run(["sync", place.run_dir], timeout=120)
        assert not os.path.exists(folder)
        assert not os.path.exists(os.path.join(place.run_dir, "socket.path"))
    assert open(os.path.join(mine, "results.csv"), "rb").read() == KEPT


# --- the import job's clean-up ------------------------------------------------

HOLD_MARK = """
import fcntl, os, sys
folder = sys.argv[1]
os.mkdir(folder, 0o700)
fd = os.open(os.path.join(folder, ".velmora-mark"), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
if sys.argv[2] == "live":
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
"""


def users_folder(place, name, mode):
    path = place.mkdir("scratch/" + name, mode, USER)
    py_as(USER, "import sys; open(sys.argv[1] + '/results.csv', 'wb').write(sys.argv[2].encode())", path,
          KEPT.decode())
    return path


def renamed_by_other(place, mode, plant_mark):
    """A folder of the user's, renamed by another user (a member of its
    group) to the name of a job folder, a mark of theirs planted inside when
    the folder keeps group write."""
    path = users_folder(place, "results", mode)
    renamed = os.path.join(place.scratch, "velmora-job-abc123")
    run_as(OTHER, ["mv", path, renamed])
    if plant_mark:
        run_as(OTHER, ["touch", os.path.join(renamed, MARK)])
    return renamed, True


def made_by_velmora(place, state):
    path = os.path.join(place.scratch, "velmora-job-" + state)
    holder = subprocess.Popen(as_uid(USER, [sys.executable, "-c", HOLD_MARK, path, state]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if state == "live":
        assert holder.stdout.readline() == "held\n"
        place.holders.append(holder)
    else:
        assert holder.wait() == 0
    return path, state == "live"


CLEAN_UP_CASES = {
    # What stands at a job folder's name, and whether it must stay.
    "the user's folder renamed by another user": lambda p: renamed_by_other(p, 0o700, False),
    "a group member's mark in a folder that keeps group write": lambda p: renamed_by_other(p, 0o770, True),
    "a live job's folder": lambda p: made_by_velmora(p, "live"),
    "a killed job's folder": lambda p: made_by_velmora(p, "dead"),
}


@pytest.mark.parametrize("case", CLEAN_UP_CASES)
def test_the_job_folder_clean_up_removes_only_what_carries_the_mark(place, case):
    place.holders = []
    try:
        path, stays = CLEAN_UP_CASES[case](place)
        place.env.update({"TMPDIR": place.scratch, "VELMORA_IMPORT_EXECUTOR_API_KEY": "executor-key"})
        # The clean-up runs at the worker's start; the control plane is not
        # there, so the worker stops right after it.
        r = place.run(["import-job", "wandb", "--host", "http://127.0.0.1:9", "--job-id", "j"])
        assert r.returncode != 0
        assert os.path.isdir(path) == stays, r.stdout + r.stderr
        if stays and os.path.exists(os.path.join(path, "results.csv")):
            assert open(os.path.join(path, "results.csv"), "rb").read() == KEPT
    finally:
        for h in place.holders:
            h.stdin.close()
            h.wait()


# --- the sync lock --------------------------------------------------------------

TAKE_LOCK = """
import fcntl, os, sys
try:
    fd = os.open(sys.argv[1], os.O_RDONLY)
except PermissionError:
    print("refused")
    sys.exit(0)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def sync_run_dir(place, where="home", mode=0o700):
    """A run folder of the user's whose sync stops right after its lock (the
    metadata names no run)."""
    run_dir = place.mkdir(where + "/run", mode, USER)
    files = place.mkdir(where + "/run/files", 0o700, USER)
    with open(os.path.join(files, "velmora-metadata.json"), "w") as f:
        f.write("{}")
    os.chown(os.path.join(files, "velmora-metadata.json"), USER, GROUP)
    return run_dir


LOCK_CASES = {
    # Who runs the first sync, a lock left before it (its mode) or none.
    "made by the user's sync": (USER, None),
    "left readable by an older velmora": (USER, 0o644),
    "made by root in the user's run folder": (0, None),
}


@pytest.mark.parametrize("case", LOCK_CASES)
def test_the_sync_lock_is_the_users_alone(place, case):
    first, left = LOCK_CASES[case]
    run_dir = sync_run_dir(place)
    lock = os.path.join(run_dir, ".velmora-sync.lock")
    if left is not None:
        py_as(USER, "import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o644))", lock)
        os.chmod(lock, left)
    if first == 0:
        r = subprocess.run([velmora_proc.VELMORA_BIN, "sync", run_dir], capture_output=True, text=True,
                           env=velmora_proc.clean_env(place.home, place.env), cwd=place.home)
    else:
        r = place.run(["sync", run_dir])
    assert "Missing run_id in metadata" in r.stderr, r.stderr
    st = os.lstat(lock)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (USER, 0o600)
    # Another user cannot hold it to make the user's sync skip the run.
    taker = subprocess.Popen(as_uid(OTHER, [sys.executable, "-c", TAKE_LOCK, lock]), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert taker.stdout.readline() == "refused\n"
        r = place.run(["sync", run_dir])
        assert "being recorded or synced by another process" not in r.stdout + r.stderr
        assert "Missing run_id in metadata" in r.stderr, r.stderr
    finally:
        taker.stdin.close()
        taker.wait()


def test_a_lock_another_user_planted_is_refused_not_waited_for(place):
    # A run folder that keeps group write: a group member can put a lock
    # file of theirs there, open to all, and hold it.
    run_dir = sync_run_dir(place, "scratch", 0o770)
    lock = os.path.join(run_dir, ".velmora-sync.lock")
    py_as(OTHER, "import os, sys; os.umask(0); os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o666))",
          lock)
    taker = subprocess.Popen(as_uid(OTHER, [sys.executable, "-c", TAKE_LOCK, lock]), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert taker.stdout.readline() == "held\n"
        r = place.run(["sync", run_dir])
        assert r.returncode != 0
        assert "being recorded or synced by another process" not in r.stdout + r.stderr
        assert f"{lock}: owned by another user (uid {OTHER})" in r.stderr, r.stderr
    finally:
        taker.stdin.close()
        taker.wait()
