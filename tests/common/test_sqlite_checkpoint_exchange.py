"""The checkpoint's own files while another user exchanges the export folder.

velmora imports an export of the user's that lies in a team folder anyone
may write in; another uid exchanges the export folder's name, in a tight
loop, with a folder of its own or with a link to a second folder of the
user's. SQLite gives a new "-wal" the mode (and, run as root, the owner) of
the database it looks at, and removes the "-wal" when it closes: both must
be the held folder's, however often the name changes under it. A run is
steered when the other uid could write the run's "-wal", or when the "-wal"
of the user's second folder went. A loop of runs, not a timed test; plants
as another uid (setpriv), skipped without root.

velmora is started in the export folder and named it as ".", so that every
run holds the user's folder whatever the name leads to at its start: the
exchange reaches only what is then looked up by name."""
import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from owners import PLANTER, TEAM, USER, as_uid, own, team_of
from waiting import scaled, wait_for

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "import_wandb"))
from test_import_wandb import RUNS, make_export  # noqa: E402

CHECKPOINT = ".velmora-import-checkpoint.db"
WAL = CHECKPOINT + "-wal"
# Each run is one import against the fake. On a binary that reaches the
# checkpoint's files by name, one run in five gets a -wal the other user
# can write (as root, nearly every run once one did), and one in ten
# removes the second folder's -wal: the close removes it only when the
# exchange falls between its look at the database and the removal.
RUNS_PER_CASE = 16

# Exchanges the names `a` and `b` for as long as it lives (RENAME_EXCHANGE);
# after each exchange, tries to open the user's "-wal" for writing where it
# stands at that moment, noting each success in `hits`.
EXCHANGER = r"""
import ctypes, os, sys
a, b, hits, ready = (p.encode() for p in sys.argv[1:5])
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
wal = b"/.velmora-import-checkpoint.db-wal"
open(ready, "w").close()
while True:
    for mine in (b, a):
        libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
        try:
            fd = os.open(mine + wal, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        os.close(fd)
        with open(hits, "ab") as f:
            f.write(b".")
"""


class Exchanger:
    """PLANTER exchanging `a` and `b` in a tight loop until stopped."""

    def __init__(self, team, a, b):
        notes = os.path.join(team.base, "planter")
        os.mkdir(notes)
        os.chown(notes, PLANTER, TEAM)
        self.hits = os.path.join(notes, "hits")
        ready = os.path.join(notes, "ready")
        self.proc = subprocess.Popen(["setpriv", "--reuid=%d" % PLANTER, "--regid=%d" % TEAM, "--clear-groups",
                                      "/usr/bin/python3", "-c", EXCHANGER, a, b, self.hits, ready])
        wait_for(lambda: os.path.exists(ready), what="the exchange loop to start")

    def hit_count(self):
        return os.path.getsize(self.hits) if os.path.exists(self.hits) else 0

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@contextlib.contextmanager
def exchanged(team, root, other):
    """The exchange running, this process in the user's export folder, for
    velmora to start in."""
    back = os.getcwd()
    os.chdir(root)
    exchanger = Exchanger(team, root, other)
    try:
        yield exchanger
    finally:
        exchanger.stop()
        os.chdir(back)


def import_here(team, fake, as_root=False):
    """`import wandb .` in this process's folder, as USER or as root."""
    cmd = [vp.VELMORA_BIN, "import", "wandb", ".", "--api-key", "k"]
    if not as_root:
        cmd = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % TEAM, "--clear-groups", *cmd]
    p = subprocess.run(cmd, env=vp.clean_env(team.home, {"VELMORA_HOST": fake.url}), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=scaled(120))
    return vp.Completed(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


@pytest.fixture
def open_team():
    yield from team_of(0o777)


def user_export(team, owner):
    """RUNS[0] exported into the team folder, every part of it `owner`'s,
    imported once; the export folder as writable as the team folder."""
    root = os.path.join(team.shared, "export")
    shutil.copytree(make_export(os.path.join(team.staging, "export"), [RUNS[0]]), root)
    own(root, owner)
    os.chmod(root, 0o777)
    return root


def first_import(team, root, fake, as_root=False):
    back = os.getcwd()
    os.chdir(root)
    try:
        r = import_here(team, fake, as_root)
    finally:
        os.chdir(back)
    assert r.status == 0, r.stdout + r.stderr
    mode = os.stat(os.path.join(root, CHECKPOINT)).st_mode
    assert mode & 0o022 == 0, oct(mode)


def theirs_with_a_checkpoint_anyone_may_write(team):
    """PLANTER's folder beside the export: a checkpoint database of mode
    0666 and nothing to import."""
    staged = os.path.join(team.staging, "theirs")
    os.mkdir(staged)
    db = sqlite3.connect(os.path.join(staged, CHECKPOINT))
    db.execute("CREATE TABLE t (a)")
    db.commit()
    db.close()
    theirs = os.path.join(team.shared, "theirs")
    as_uid(PLANTER, "cp", "-r", staged, theirs)
    as_uid(PLANTER, "chmod", "0666", os.path.join(theirs, CHECKPOINT))
    return theirs


@pytest.mark.parametrize("as_root", [False, True], ids=["as-the-user", "as-root"])
def test_a_new_wal_gets_the_held_checkpoints_mode_and_owner_under_an_exchange(open_team, as_root):
    team = open_team
    root = user_export(team, 0 if as_root else USER)
    theirs = theirs_with_a_checkpoint_anyone_may_write(team)
    steered = 0
    with FakeIngest() as fake:
        first_import(team, root, fake, as_root)
        with exchanged(team, root, theirs) as exchanger:
            for _ in range(RUNS_PER_CASE):
                before = exchanger.hit_count()
                import_here(team, fake, as_root)
                if exchanger.hit_count() != before:
                    steered += 1
    assert steered == 0, "%d of %d runs left a -wal the other user could write" % (steered, RUNS_PER_CASE)


def second_checkpoint_folder(team):
    """A second folder of the user's: a checkpoint whose "-wal" holds 50
    committed rows, and nothing to import. The path of that "-wal"."""
    staged = os.path.join(team.staging, "second")
    os.mkdir(staged)
    db = sqlite3.connect(os.path.join(team.staging, CHECKPOINT))
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA wal_autocheckpoint = 0")
    db.execute("CREATE TABLE runs (id INTEGER)")
    db.executemany("INSERT INTO runs VALUES (?)", [(i,) for i in range(50)])
    db.commit()
    for name in (CHECKPOINT, WAL):
        shutil.copy(os.path.join(team.staging, name), os.path.join(staged, name))
    db.close()
    second = os.path.join(team.base, "second")
    shutil.copytree(staged, second)
    own(second)
    return os.path.join(second, WAL)


def test_the_close_removes_the_held_folders_wal_only_under_an_exchange(open_team):
    team = open_team
    root = user_export(team, USER)
    victim = second_checkpoint_folder(team)
    with open(victim, "rb") as f:
        rows = f.read()
    link = os.path.join(team.shared, "link")
    as_uid(PLANTER, "ln", "-s", os.path.dirname(victim), link)
    steered = 0
    with FakeIngest() as fake:
        first_import(team, root, fake)
        with exchanged(team, root, link):
            for _ in range(RUNS_PER_CASE):
                import_here(team, fake)
                if not os.path.exists(victim):
                    steered += 1
                    shutil.copy(os.path.join(team.staging, "second", WAL), victim)
                    os.chown(victim, USER, TEAM)
    assert steered == 0, "%d of %d runs removed the second folder's -wal" % (steered, RUNS_PER_CASE)
    with open(victim, "rb") as f:
        assert f.read() == rows
