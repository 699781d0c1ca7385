"""The run folder's state, as someone who can write in a shared folder
could meet it. The reporter and `sync` open the run folder once and reach
the log and every state file from there: a run folder named through a link
that is re-pointed mid-run keeps getting everything, and where the link
leads then gets nothing. Bytes kept aside beside the log (damage in its
middle) are kept: a later keep of the same name takes the next number, and
what stands at a kept file's name already (a link, a FIFO, another user's
file) is neither written through nor counted as kept. Each case names its
victim, which keeps every byte and mode and receives nothing."""
import os
import stat
import subprocess
import tempfile

import pytest

import velmora_proc as vp
import waiting
from fake_ingest import FakeIngest
from planted import VICTIM, VictimFolder
from sdk_sim import SdkSim, frame, pack, read_wal

RUN_ID = "abcd1234"
LOG = "run-%s.velmora" % RUN_ID
BOUND = 60  # seconds, scaled: a FIFO waited on would hold the command far past it
# What the folder the link is re-pointed to holds: files at every name the
# reporter writes in a run folder.
STATE_NAMES = [LOG, "logs/debug.log", ".velmora-pending-snapshot.json", ".velmora-pending-finish.json",
               ".velmora-run-config-state.json", ".velmora-inflight-batches.json",
               ".velmora-finish-confirmed.json", "init.status", "files/config.json"]


def start_reporter(tmp_path, run_dir, fake=None):
    home = str(tmp_path / "home")
    os.makedirs(home, exist_ok=True)
    env = {"VELMORA_API_KEY": "k"}
    env.update({"VELMORA_HOST": fake.url} if fake else {"VELMORA_MODE": "offline"})
    return SdkSim.start(vp.VELMORA_BIN, run_dir, RUN_ID, env=vp.clean_env(home, env), connect=False)


def finish_reporter(sim):
    try:
        return sim.wait(timeout=BOUND)
    finally:
        if sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


@pytest.mark.parametrize("online", [False, True], ids=["offline", "online"])
def test_a_run_folder_whose_link_is_re_pointed_mid_run_keeps_everything(tmp_path, online):
    first = str(tmp_path / "first")
    named = str(tmp_path / "named")
    os.makedirs(os.path.join(first, "files"))
    os.symlink(first, named)
    with FakeIngest() as fake:
        sim = start_reporter(tmp_path, named, fake if online else None)
        try:
            sim.connect(timeout=BOUND)
            sim.init(metric_names=["loss"])
            sim.config({"lr": 0.1})
            sim.metrics(1, [0.5])
            # The run state is on disk in the first folder before the link
            # moves: what follows is written after it moved.
            waiting.wait_for(lambda: os.path.exists(os.path.join(first, ".velmora-pending-snapshot.json"))
                             and os.path.exists(os.path.join(first, ".velmora-run-config-state.json"))
                             and (not online or os.path.exists(os.path.join(first, "init.status"))),
                             BOUND, "the run state written")
            os.remove(named)
            # The victim: where the name leads now.
            victim = VictimFolder(tmp_path, "link", named, STATE_NAMES)
            sim.config({"lr": 0.2})
            sim.metrics(2, [0.25])
            sim.close_socket()
            status = finish_reporter(sim)
        finally:
            if sim.proc.poll() is None:
                sim.proc.kill()
                sim.proc.wait()
        rows = sorted((int(row[2]), row[1]) for row in fake.datapoints)
    debug = read_text(os.path.join(first, "logs", "debug.log"))
    assert status == 0, debug
    victim.untouched()
    assert [(r["type"], r.get("s")) for r in read_wal(os.path.join(first, LOG))] == (
        [] if online else [("init", None), ("m", 1), ("m", 2)])
    assert "Managed reporter shutdown complete" in debug
    if online:
        assert rows == [(1, "loss"), (2, "loss")]
        assert os.path.exists(os.path.join(first, ".velmora-finish-confirmed.json"))
    else:
        assert '"lr":0.2' in read_text(os.path.join(first, ".velmora-run-config-state.json"))
        assert '"current_step":2' in read_text(os.path.join(first, ".velmora-pending-snapshot.json"))
        assert os.path.exists(os.path.join(first, ".velmora-pending-finish.json"))


def record(message):
    return frame(pack(message))


INIT = {"type": "init", "project": "proj", "name": "run", "metric_names": ["loss"]}


def metric(step):
    return {"type": "m", "s": step, "t": 1700000000.0 + step, "v": [0.5]}


def damaged(fill):
    """Bytes no record starts with: a length far past the end of the log."""
    return b"\xff\xff\xff\xf0" + fill * 12


def test_two_later_logs_damaged_at_the_same_offset_keep_both_stretches(tmp_path):
    run_dir = str(tmp_path / "run")
    os.makedirs(os.path.join(run_dir, "files"))
    wal = os.path.join(run_dir, LOG)
    head = record(INIT)
    kept = []
    for fill, steps in ((b"a", (1, 2)), (b"b", (3, 4))):
        with open(wal, "wb") as f:
            f.write(head + damaged(fill) + b"".join(record(metric(s)) for s in steps))
        sim = start_reporter(tmp_path, run_dir)
        sim.connect(timeout=BOUND)
        sim.close_socket()
        assert finish_reporter(sim) == 0, sim.debug_log()
        kept.append(damaged(fill))
    aside = wal + ".corrupt-%d" % len(head)
    # The victim: the first keep, which the second must not replace.
    with open(aside, "rb") as f:
        assert f.read() == kept[0]
    with open(aside + ".1", "rb") as f:
        assert f.read() == kept[1]

    # Both are named to the person who syncs the run.
    with FakeIngest() as fake:
        r = vp.run(["sync", run_dir], home=str(tmp_path), cwd=str(tmp_path),
                   env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, timeout=BOUND)
    assert r.status == 0, r.stdout + r.stderr
    assert r.stderr.endswith("Synced run %s except the 2 file(s) kept aside\n" % RUN_ID), r.stderr
    for name in (aside, aside + ".1"):
        assert "%s was kept aside because it could not be read" % name in r.stderr


def plant_as(user, kind, at, victim):
    """Puts a link to `victim`, a FIFO or a file of the victim's bytes at
    `at`, as `user` (None: this process's user)."""
    script = {
        "link": "import os, sys; os.symlink(sys.argv[2], sys.argv[1])",
        "fifo": "import os, sys; os.mkfifo(sys.argv[1], 0o666)",
        "file": "import sys; open(sys.argv[1], 'wb').write(open(sys.argv[2], 'rb').read())",
    }[kind]
    prefix = ["runuser", "-u", user, "--"] if user else []
    r = subprocess.run(prefix + ["/usr/bin/python3", "-c", script, at, victim], capture_output=True)
    assert r.returncode == 0, r.stderr.decode()


def snapshot_of(path):
    st = os.lstat(path)
    data = os.readlink(path) if stat.S_ISLNK(st.st_mode) else (
        open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None)
    return st.st_mode, st.st_uid, st.st_ino, data


@pytest.mark.parametrize("kind", ["link", "fifo", "file"])
def test_what_stands_at_a_kept_files_name_is_neither_written_through_nor_counted(request, kind):
    try:
        user = request.getfixturevalue("other_user")
    except pytest.skip.Exception:
        if kind == "file":
            raise  # a file of our own at the name is indistinguishable from a keep
        user = None
    with tempfile.TemporaryDirectory(dir="/tmp") as base:
        os.chmod(base, 0o755)
        # A run folder anyone may write in, without the sticky bit.
        run_dir = os.path.join(base, "run")
        os.makedirs(os.path.join(run_dir, "files"))
        os.chmod(run_dir, 0o777)
        with open(os.path.join(run_dir, "files", "velmora-metadata.json"), "w") as f:
            f.write('{"run_id": "%s", "reporter_pid": 2147483000}' % RUN_ID)
        with open(os.path.join(run_dir, ".velmora-pending-finish.json"), "w") as f:
            f.write('{"stop":{"kind":"exit","at":1700000000000,"payload":{"code":0}}}')
        wal = os.path.join(run_dir, LOG)
        damage = damaged(b"z")
        with open(wal, "wb") as f:
            f.write(damage + record(INIT) + record(metric(1)))
        victim = os.path.join(base, "victim")
        with open(victim, "wb") as f:
            f.write(VICTIM)
        os.chmod(victim, 0o644)
        aside = wal + ".corrupt-0"
        plant_as(user, kind, aside, victim)
        planted = snapshot_of(aside)
        victim_before = snapshot_of(victim)

        with FakeIngest() as fake:
            r = vp.run(["sync", run_dir], home=base, cwd=base,
                       env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, timeout=BOUND)
            rows = [(int(row[2]), row[1]) for row in fake.datapoints]
        assert r.status == 0, r.stdout + r.stderr
        assert rows == [(1, "loss")]
        # The victims: what was planted, and what a link there leads to.
        assert snapshot_of(aside) == planted
        assert snapshot_of(victim) == victim_before
        with open(aside + ".1", "rb") as f:
            assert f.read() == damage
        assert not os.path.lexists(aside + ".2")
        assert r.stderr.endswith("Synced run %s except the 1 file(s) kept aside\n" % RUN_ID), r.stderr
        assert "%s.1 was kept aside" % aside in r.stderr
        assert "%s was kept aside" % aside not in r.stderr
