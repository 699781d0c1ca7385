"""The search for the run-data folder walks up from the working folder by
descriptor: a folder on the way that another user renames or exchanges
meanwhile steers nothing, and a folder on the way that the user may only
search (not read) is passed through. velmora runs as one unprivileged uid,
the other user as another."""
import os
import pathlib
import subprocess
import sys

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from owners import PLANTER, TEAM, USER, as_uid, planted, team_of
from waiting import scaled

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402

RUNS = 20  # velmora runs racing the exchange (about one in four steered before)
CLEAN = "Synced 0 run(s), skipped 0, failed 0"

# Exchanges two names in a tight loop until killed.
EXCHANGER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = (p.encode() for p in sys.argv[1:3])
open(sys.argv[3], "w").close()
while True:
    libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
"""


def sync_all_in(folder_fd, home, env):
    """`sync --all` as USER, in the very folder open as `folder_fd`, whatever
    its name is by then."""
    p = subprocess.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % TEAM, "--clear-groups", vp.VELMORA_BIN,
                        "sync", "--all"], env=vp.clean_env(home, env), cwd="/proc/self/fd/%d" % folder_fd,
                       pass_fds=[folder_fd], stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(60))
    return p.returncode, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


@pytest.fixture
def everyone_writes():
    """A team folder everyone may write in: the exchange below happens in a
    folder of the other user's, so the team folder's kind changes nothing."""
    yield from team_of(0o777)


def test_a_project_folder_exchanged_while_the_search_runs_steers_nothing(everyone_writes):
    team = everyone_writes
    # A folder of the other user's in the team folder, where the user keeps
    # a project (with its own empty `.velmora`), beside a project of theirs
    # with a forged run that anyone may write to.
    place = os.path.join(team.shared, "place")
    as_uid(PLANTER, "mkdir", "-m", "%o" % (os.stat(team.shared).st_mode & 0o7777), place)
    project = os.path.join(place, "proj")
    as_uid(USER, "mkdir", "-p", os.path.join(project, ".velmora"))
    rd = dead_run_dir(pathlib.Path(team.staging) / "forged" / ".velmora", [init(["loss"]), m(1, 1000.0, [999.0])],
                      name="run-20260101_000000-aaaa0001", run_id="aaaa0001")
    evil = planted(os.path.dirname(os.path.dirname(rd.path)), os.path.join(place, "evil"))
    as_uid(PLANTER, "chmod", "-R", "a+rwX", evil)
    ready = os.path.join(team.staging, "exchanging")
    os.chmod(team.staging, 0o777)
    folder_fd = os.open(project, os.O_RDONLY | os.O_DIRECTORY)
    exchanger = subprocess.Popen(["setpriv", "--reuid=%d" % PLANTER, "--regid=%d" % TEAM, "--clear-groups",
                                  "/usr/bin/python3", "-c", EXCHANGER, project, os.path.join(place, "evil"), ready])
    steered = []
    try:
        with FakeIngest() as fake:
            env = {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}
            while not os.path.exists(ready):
                assert exchanger.poll() is None, "the exchange loop ended"
            for _ in range(RUNS):
                status, output = sync_all_in(folder_fd, team.home, env)
                if status != 0 or CLEAN not in output:
                    steered.append(output)
            sent = b"".join(q.body for q in fake.requests)
    finally:
        exchanger.kill()
        exchanger.wait()
        os.close(folder_fd)
    assert b"999" not in sent, "the forged run was sent"
    assert len(steered) == 0, "%d of %d runs steered, the first:\n%s" % (len(steered), RUNS, steered[0])


@pytest.fixture
def search_only():
    yield from team_of(0o755)


def test_the_walk_passes_through_a_folder_the_user_may_only_search(search_only):
    """base/.velmora is the user's; base/mid is root's, mode 0711; the user
    works in base/mid/sub."""
    base = search_only.base
    os.mkdir(os.path.join(search_only.shared, ".velmora"))
    os.chown(os.path.join(search_only.shared, ".velmora"), USER, TEAM)
    mid = os.path.join(search_only.shared, "mid")
    os.mkdir(mid, 0o711)
    os.chmod(mid, 0o711)
    sub = os.path.join(mid, "sub")
    os.mkdir(sub)
    os.chown(sub, USER, TEAM)
    fd = os.open(sub, os.O_RDONLY | os.O_DIRECTORY)
    try:
        status, output = sync_all_in(fd, search_only.home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": "127.0.0.1:9"})
    finally:
        os.close(fd)
    assert status == 0, output
    assert "Scanning %s" % os.path.join(base, "shared", ".velmora") in output, output
    assert CLEAN in output, output
