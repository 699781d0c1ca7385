"""Where metric data lands, beside what the shell's `>` does with the same
target: a file the user may not write, a writable file in a folder the user
may not write (also on a disk too small for the new data), a folder, a
replaced file's mode, a temporary folder too small for standard output's
data, the null device, and a FIFO whose export failed."""
import os
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc
from read_api_env import fake, module_fake, service_env  # noqa: F401 (fixtures)
from waiting import scaled, wait_for

NOBODY = 65534
PAYLOAD = b"PAR1" + bytes(range(256)) * 64 + b"PAR1"


def run_as(args, fake, home, cwd, user=None, tmpdir=None, wrap=(), stdout=subprocess.DEVNULL):
    """velmora with the fake's URLs, as `user` when given (through setpriv),
    inside the command prefix `wrap`; its status and standard error."""
    env = velmora_proc.clean_env(home, service_env(fake))
    if tmpdir:
        env["TMPDIR"] = tmpdir
    prefix = list(wrap)
    if user is not None:
        prefix += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"]
    p = subprocess.run(prefix + [velmora_proc.VELMORA_BIN, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=stdout, stderr=subprocess.PIPE, timeout=scaled(60))
    return p.returncode, p.stderr.decode(errors="replace")


@pytest.fixture
def nobody_dirs():
    """A home and a work folder of the unprivileged user: root passes every
    permission check, so these tests run velmora as that user."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run velmora as an unprivileged user")
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        home, work = os.path.join(top, "home"), os.path.join(top, "work")
        for d in (home, work):
            os.mkdir(d)
            os.chown(d, NOBODY, NOBODY)
        yield home, work


def test_a_file_the_user_may_not_write_is_refused_and_kept(fake, nobody_dirs):
    home, work = nobody_dirs
    target = os.path.join(work, "w.parquet")
    with open(target, "wb") as f:
        f.write(b"kept")
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, 0o444)
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    status, err = run_as(["export", "velmora", "r1", "-o", "w.parquet"], fake, home, work, user=NOBODY)
    assert status == 1, err
    assert err.endswith('Error: "Failed to write w.parquet: Permission denied (os error 13)"\n'), err
    assert open(target, "rb").read() == b"kept"
    assert os.listdir(work) == ["w.parquet"]
    assert fake.requests_to("/v1/metrics/query") == []


def test_a_writable_file_in_a_folder_the_user_may_not_write_is_written_in_place(fake, nobody_dirs):
    home, work = nobody_dirs
    target = os.path.join(work, "w.parquet")
    with open(target, "wb") as f:
        f.write(b"previous content, longer than nothing")
    os.chmod(target, 0o666)
    os.chmod(work, 0o555)
    os.chown(work, 0, 0)
    inode = os.stat(target).st_ino
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    status, err = run_as(["export", "velmora", "r1", "-o", "w.parquet"], fake, home, work, user=NOBODY)
    assert status == 0, err
    assert err.endswith(f"Wrote {len(PAYLOAD)} bytes to w.parquet\n"), err
    assert open(target, "rb").read() == PAYLOAD
    assert os.stat(target).st_ino == inode
    assert os.listdir(work) == ["w.parquet"]


# A replaced file belongs to whoever ran the command: a set-user-id,
# set-group-id or sticky bit of the old file would lend that user's rights
# to the new content.
@pytest.mark.parametrize("mode,kept_mode", [
    pytest.param(0o4755, 0o755, id="set-user-id"),
    pytest.param(0o6711, 0o711, id="both ids"),
    pytest.param(0o3640, 0o640, id="set-group-id and sticky"),
    pytest.param(0o1666, 0o666, id="sticky"),
])
def test_a_replaced_file_keeps_its_permission_bits_only(fake, nobody_dirs, mode, kept_mode):
    home, work = nobody_dirs
    target = os.path.join(work, "w.parquet")
    with open(target, "wb") as f:
        f.write(b"previous")
    os.chown(target, NOBODY, NOBODY)
    os.chmod(target, mode)
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    status, err = run_as(["export", "velmora", "r1", "-o", "w.parquet"], fake, home, work)
    assert status == 0, err
    st = os.stat(target)
    assert (st.st_uid, oct(st.st_mode & 0o7777)) == (0, oct(kept_mode))
    assert open(target, "rb").read() == PAYLOAD


@pytest.mark.parametrize("args,notice", [
    (["export", "velmora", "r1"], "Exporting 1 run(s) in parquet format...\n"),
    (["get", "metrics", "--runs", "r1", "--format", "parquet"], ""),
    (["get", "metric", "r1", "loss", "--format", "csv", "--resolution", "raw"], ""),
    # The resolution chosen from the run's summary, and the series as JSON,
    # each asked for before the data: the target is refused before either.
    (["get", "metric", "r1", "loss", "--format", "csv"], ""),
    (["get", "metric", "r1", "loss", "--format", "json"], ""),
])
def test_a_folder_target_is_refused_before_anything_is_asked(fake, args, notice):
    fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
    with tempfile.TemporaryDirectory() as home:
        os.mkdir(os.path.join(home, "d"))
        status, err = run_as(args + ["-o", "d"], fake, home, home)
        assert (status, err) == (1, notice + 'Error: "Failed to create d: Is a directory (os error 21)"\n')
        assert fake.requests == []
        assert os.listdir(os.path.join(home, "d")) == []


def _can_mount_tmpfs():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    with tempfile.TemporaryDirectory() as d:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=1m",
                               "tmpfs", d], capture_output=True).returncode == 0


SPOOL_FULL = ('Error: "No space left in {} (TMPDIR) to hold the output until it is complete: write it to a file '
              'with -o FILE, or set TMPDIR to a folder with more room"\n')
PAGE_FULL = ('Error: "No space left in {} (TMPDIR) to hold a page of the metrics reply: set TMPDIR to a folder with '
             'more room"\n')


def _pages(count, rows):
    """`count` pages of `rows` rows each, chained by their continuations."""
    return {None if i == 0 else f"c{i}": {"body": {
        "data": [{"step": i * rows + r, "value": "x" * 100} for r in range(rows)],
        "continuation": f"c{i + 1}" if i + 1 < count else None}} for i in range(count)}


@pytest.mark.skipif(not _can_mount_tmpfs(), reason="needs a mount namespace to make a small temporary folder")
@pytest.mark.parametrize("args,reply,fails", [
    # The length is announced: refused before the body, whose second half
    # would come only after the test's time limit.
    (["export", "velmora", "r1", "-o", "-"], {"chunks": [(b"a" * (64 << 10), 0), (b"b" * (4 << 20), 3600)]},
     SPOOL_FULL),
    # Rows of pages gathered with no length known: the full folder says the
    # same. Each page waits in the folder too, and fits there.
    (["get", "metrics", "--runs", "r1", "--format", "json"], {"pages": _pages(10, 2000)}, SPOOL_FULL),
    # A page that does not fit: only a larger folder helps.
    (["get", "metrics", "--runs", "r1", "--format", "json", "-o", "out.json"], {"pages": _pages(1, 20000)},
     PAGE_FULL),
    # Nothing is held for the null device.
    (["export", "velmora", "r1", "-o", "/dev/null"], {"body": b"z" * (4 << 20)}, None),
])
def test_a_temporary_folder_too_small_for_the_output(fake, args, reply, fails):
    if "pages" in reply:
        fake.route("POST", "/v1/metrics/query", pages=reply["pages"])
    else:
        fake.route("POST", "/v1/metrics/query", reply)
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as small:
        # The mount lives in velmora's namespace alone, and goes with it.
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', small]
        # A pipe: standard output on the null device would be written directly.
        status, err = run_as(args, fake, home, home, tmpdir=small, wrap=wrap, stdout=subprocess.PIPE)
        if fails:
            assert status == 1, err
            assert err.endswith(fails.format(small)), err
        else:
            assert status == 0, err
            assert err.endswith(f"Wrote {4 << 20} bytes to /dev/null\n"), err


# A file written in place on a 64 KiB disk: the room for the new data is
# reserved before the old content is touched, so a reply too large for the
# disk leaves the old bytes whole; one that fits ends where the reply does,
# shorter or longer than the old file.
@pytest.mark.skipif(not _can_mount_tmpfs(), reason="needs a mount namespace to make a small disk")
@pytest.mark.parametrize("reply_size,fits", [(262152, False), (40000, True), (300, True)])
def test_a_file_written_in_place_on_a_full_disk_keeps_its_old_bytes(fake, nobody_dirs, reply_size, fits):
    home, work = nobody_dirs
    old = os.urandom(20000)
    reply = (b"PAR1" + bytes(range(256)) * (reply_size // 256 + 1))[:reply_size - 4] + b"PAR1"
    given, kept = os.path.join(work, "old"), os.path.join(work, "kept")
    with open(given, "wb") as f:
        f.write(old)
    fake.route("POST", "/v1/metrics/query", {"body": reply})
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    # The disk lives in velmora's namespace alone: a folder of root's that
    # the user may not write, holding a file the user may write. What it
    # holds afterwards is copied out before the namespace goes.
    wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'd=$0 old=$1 kept=$2; shift 2; '
            'mount -t tmpfs -o size=64k,mode=0555 tmpfs "$d" && cp "$old" "$d/w.parquet" && '
            'chmod 666 "$d/w.parquet" && cd "$d" || exit 99; '
            '"$@"; s=$?; cp "$d/w.parquet" "$kept"; ls -A "$d" > "$kept.names"; exit $s',
            disk, given, kept]
    status, err = run_as(["export", "velmora", "r1", "-o", "w.parquet"], fake, home, home, user=NOBODY, wrap=wrap)
    names = open(kept + ".names").read().split()
    assert names == ["w.parquet"]
    if fits:
        assert status == 0, err
        assert err.endswith(f"Wrote {reply_size} bytes to w.parquet\n"), err
        assert open(kept, "rb").read() == reply
    else:
        assert status == 1, err
        assert err.endswith('Error: "Failed to write w.parquet: No space left on device (os error 28)"\n'), err
        assert open(kept, "rb").read() == old


def _waits_for_a_writer(pid):
    """The process is blocked opening a FIFO (in openat, x86-64's 257)."""
    try:
        with open(f"/proc/{pid}/wchan") as w, open(f"/proc/{pid}/syscall") as s:
            where = w.read()
            return where == "wait_for_partner" or (where in ("", "0") and s.read().startswith("257 "))
    except OSError:
        return False


@pytest.mark.parametrize("args,with_key,message", [
    # The service fails the data on its way.
    (["export", "velmora", "r1"], True, "API error 500 Internal Server Error: boom"),
    # No key: the command fails before it asks for any data.
    (["get", "metrics", "--runs", "r1"], False, "No API key found"),
    (["get", "metric", "r1", "loss", "--format", "csv"], False, "No API key found"),
])
def test_the_reader_of_a_fifo_ends_when_the_command_fails(fake, args, with_key, message):
    fake.route("POST", "/v1/metrics/query", {"status": 500, "body": "boom"})
    with tempfile.TemporaryDirectory() as home:
        fifo = os.path.join(home, "pipe")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        try:
            wait_for(lambda: _waits_for_a_writer(reader.pid), what="the reader to open the FIFO")
            env = velmora_proc.clean_env(home, service_env(fake))
            if not with_key:
                del env["VELMORA_API_KEY"]
            p = subprocess.run([velmora_proc.VELMORA_BIN, *args, "-o", fifo], env=env, cwd=home,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               timeout=scaled(60))
            err = p.stderr.decode(errors="replace")
            assert p.returncode == 1, err
            assert message in err, err
            out, _ = reader.communicate(timeout=scaled(30))
            assert (reader.returncode, out) == (0, b"")
        finally:
            reader.kill()
