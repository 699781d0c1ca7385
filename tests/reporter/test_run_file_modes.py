"""The files velmora makes in a run folder and its `files/` are never
writable by group or others, whatever the umask (their read bits follow it),
and one an earlier process left writable by them is set back when velmora
next opens it to write: a member of the user's group could otherwise
rewrite the log, and `sync` send their points as the user's run."""
import os
import stat
import subprocess
import sys
import tempfile

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from owners import PLANTER, TEAM, USER, team_of
from sdk_sim import SdkSim, frame, read_wal
from test_another_users_run_files import debug_log, plant_file, play_as_user, user_folder
from waiting import scaled

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402

BOUND = 60  # seconds, scaled
RUN_ID = "abcd1234"
OTHERS_WRITE = stat.S_IWGRP | stat.S_IWOTH


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as d:
        yield d


def modes(run_dir, skip=()):
    """The permission bits of every file right in the run folder and in its
    `files/`, by name below the run folder."""
    found = {}
    for folder in (run_dir, os.path.join(run_dir, "files")):
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, run_dir)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode) and rel not in skip:
                found[rel] = stat.S_IMODE(st.st_mode)
    return found


def sync_run(home, run_dir, fake, umask):
    env = vp.clean_env(home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    return subprocess.run([vp.VELMORA_BIN, "sync", run_dir], env=env, cwd=home, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=scaled(BOUND), umask=umask)


def expected(made, mode):
    """Each file's mode: `mode`, and a lock's its own 0600."""
    return {name: 0o600 if name.endswith(".lock") else mode for name in made}


# The umask, and the mode it leaves a run file: the write bits of the group
# and others never, the read bits as the umask has them.
UMASKS = [(0o002, 0o644), (0o000, 0o644), (0o027, 0o640)]


@pytest.mark.parametrize("umask,mode", UMASKS, ids=["%03o" % u for u, _ in UMASKS])
def test_the_files_of_a_run_are_never_writable_by_others_whatever_the_umask(home, umask, mode):
    run_dir = os.path.join(home, "run")
    saved = os.umask(umask)
    try:
        sim = SdkSim.start(vp.VELMORA_BIN, run_dir, RUN_ID, write_metadata=False, timeout=scaled(BOUND),
                           env=vp.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"}))
    finally:
        os.umask(saved)
    # The SDK's own file, made under the test's umask, is not velmora's.
    sim.write_metadata()
    sim.init(metric_names=["loss"])
    sim.config({"lr": 0.1})
    sim.metrics(1, [0.5])
    sim.summary({"best": 0.5})
    sim.stop()
    sim.close_socket()
    assert sim.wait(timeout=scaled(BOUND)) == 0
    made = modes(run_dir, skip={"files/velmora-metadata.json"})
    for name in ("run-%s.velmora" % RUN_ID, "init.status", ".velmora-pending-finish.json",
                 "files/config.json"):
        assert name in made, made
    assert made == expected(made, mode)

    # sync, under the same umask, replaces the metadata and the state files
    # and cuts the log.
    with FakeIngest() as fake:
        r = sync_run(home, run_dir, fake, umask)
    assert r.returncode == 0, r.stdout + r.stderr
    made = modes(run_dir)
    assert "files/velmora-metadata.json" in made
    assert made == expected(made, mode)


def test_a_log_an_earlier_process_left_writable_by_others_is_set_back_when_written(home, tmp_path):
    # Left by the reporter with the old mode, its stop still pending.
    rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
    for name in (rd.wal, rd.file(".velmora-pending-finish.json")):
        os.chmod(name, 0o666)
    with FakeIngest() as fake:
        r = sync_run(home, rd.path, fake, 0o002)
    assert r.returncode == 0, r.stdout + r.stderr
    assert stat.S_IMODE(os.stat(rd.wal).st_mode) == 0o644
    assert all(mode & OTHERS_WRITE == 0 for mode in modes(rd.path).values()), modes(rd.path)


@pytest.fixture
def private_team():
    yield from team_of(0o777)


def test_a_log_that_cannot_be_set_back_is_written_with_a_warning(private_team):
    """A log root left in the user's own run folder: it counts (only the
    folder's owner or root could have put it there), but only root may
    change its mode, so the reporter warns and logs on."""
    team = private_team
    run_dir = os.path.join(team.home, "run")
    for folder in (run_dir, os.path.join(run_dir, "files"), os.path.join(run_dir, "logs")):
        os.mkdir(folder)
        os.chown(folder, USER, TEAM)
        os.chmod(folder, 0o755)
    wal = os.path.join(run_dir, "run-%s.velmora" % RUN_ID)
    with open(wal, "wb"):
        pass
    os.chmod(wal, 0o666)
    out = play_as_user(run_dir, team.home)
    log = debug_log(run_dir)
    assert out["status"] == 0, out
    assert "Could not take the write permission of group and others from %s: " % wal in log, log
    assert [r["type"] for r in read_wal(wal)] == ["init", "m"]


def logs_modes(run_dir):
    """The permission bits of `logs/` and of each file in it, by name below
    the run folder."""
    logs = os.path.join(run_dir, "logs")
    found = {"logs": stat.S_IMODE(os.lstat(logs).st_mode)}
    for name in os.listdir(logs):
        found["logs/" + name] = stat.S_IMODE(os.lstat(os.path.join(logs, name)).st_mode)
    return found


def play_a_bad_frame(home, run_dir, umask):
    """A reporter under `umask` that meets one frame it cannot read, which
    it notes in `logs/errors.log`, and ends."""
    saved = os.umask(umask)
    try:
        sim = SdkSim.start(vp.VELMORA_BIN, run_dir, RUN_ID, timeout=scaled(BOUND),
                           env=vp.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"}))
    finally:
        os.umask(saved)
    sim.send_bytes(frame(b""))
    sim.init(metric_names=["loss"])
    sim.close_socket()
    assert sim.wait(timeout=scaled(BOUND)) == 0


# `logs/` is a folder: its mode keeps the search bits the umask leaves.
LOGS_UMASKS = [(0o002, 0o755, 0o644), (0o000, 0o755, 0o644)]


@pytest.mark.parametrize("umask,folder,file", LOGS_UMASKS, ids=["%03o" % u for u, _, _ in LOGS_UMASKS])
def test_the_logs_are_never_writable_by_others_whatever_the_umask(home, umask, folder, file):
    run_dir = os.path.join(home, "run")
    play_a_bad_frame(home, run_dir, umask)
    assert logs_modes(run_dir) == {"logs": folder, "logs/debug.log": file, "logs/errors.log": file}


def test_logs_an_earlier_process_left_writable_by_others_are_set_back(home):
    """`logs/` and its two logs set back; what else lies in `logs/` is not
    velmora's to change."""
    run_dir = os.path.join(home, "run")
    logs = os.path.join(run_dir, "logs")
    os.makedirs(logs)
    for name in ("debug.log", "errors.log", "notes.txt"):
        with open(os.path.join(logs, name), "w"):
            pass
        os.chmod(os.path.join(logs, name), 0o666)
    os.chmod(logs, 0o777)
    play_a_bad_frame(home, run_dir, 0o022)
    assert logs_modes(run_dir) == {"logs": 0o755, "logs/debug.log": 0o644, "logs/errors.log": 0o644,
                                   "logs/notes.txt": 0o666}


def test_sync_sets_back_the_log_it_replays_even_when_the_replay_fails(home, tmp_path):
    """Set back as the reporter sets it back, when `sync` opens it: a sync
    that fails leaves the log in place for the next one, and no member of
    the group may add points to it meanwhile."""
    rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
    for name in (rd.wal, rd.file(".velmora-pending-finish.json")):
        os.chmod(name, 0o666)
    with FakeIngest() as fake:
        fake.script("POST /ingest/init", {"status": 400, "body": "refused"})
        r = sync_run(home, rd.path, fake, 0o002)
    assert r.returncode != 0, r.stdout + r.stderr
    assert [r["type"] for r in read_wal(rd.wal)] == ["init", "m"]
    assert stat.S_IMODE(os.stat(rd.wal).st_mode) == 0o644
    assert stat.S_IMODE(os.stat(rd.file(".velmora-pending-finish.json")).st_mode) == 0o644


@pytest.mark.parametrize("replay", ["taken", "refused"])
def test_sync_sets_back_the_logs_an_older_release_left_writable_by_others(home, tmp_path, replay):
    """`logs/` and its two logs, as the reporter sets them back, whether the
    replay then lands or not; what else lies in `logs/` is left as it is."""
    rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
    logs = os.path.join(rd.path, "logs")
    os.makedirs(logs, exist_ok=True)
    for name in ("debug.log", "errors.log", "notes.txt"):
        with open(os.path.join(logs, name), "a"):
            pass
        os.chmod(os.path.join(logs, name), 0o666)
    os.chmod(logs, 0o777)
    with FakeIngest() as fake:
        if replay == "refused":
            fake.script("POST /ingest/init", {"status": 400, "body": "refused"})
        r = sync_run(home, rd.path, fake, 0o002)
    assert (r.returncode == 0) == (replay == "taken"), r.stdout + r.stderr
    assert logs_modes(rd.path) == {"logs": 0o755, "logs/debug.log": 0o644, "logs/errors.log": 0o644,
                                   "logs/notes.txt": 0o666}


def test_a_logs_folder_holding_another_users_file_stays_as_open(private_team):
    """Set back, `logs/` would make the file another user put in it while
    it was shared count as put there by its owner: it is left as it is,
    with the warning, and the run goes on."""
    team = private_team
    run_dir = os.path.join(team.shared, "run")
    for folder in (run_dir, os.path.join(run_dir, "files"), os.path.join(run_dir, "logs")):
        user_folder(folder, 0o777)
    plant_file(os.path.join(run_dir, "logs", "notes.txt"))
    out = play_as_user(run_dir, team.home)
    assert out["status"] == 0, out
    assert stat.S_IMODE(os.stat(os.path.join(run_dir, "logs")).st_mode) == 0o777
    assert ("Could not take the write permission of group and others from %s: notes.txt in it is another "
            "user's (uid %d)" % (os.path.join(run_dir, "logs"), PLANTER)) in debug_log(run_dir)
    assert stat.S_IMODE(os.stat(os.path.join(run_dir, "logs", "debug.log")).st_mode) == 0o644
