"""Names velmora opens in folders others may write (a run folder, an import
or export folder, the config folder): a symbolic link, a dangling link or a
FIFO planted at such a name never makes velmora write into, create, upload
or wait on what it leads to. Each case runs the real binary under a bound
on time, and a victim file outside the folder keeps its bytes."""
import json
import os
import shutil
import sys

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from fake_wandb import FakeWandb
from sdk_sim import SdkSim, frame

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402

VICTIM = b"the user's own bytes\n"
SECRET = b"-----BEGIN PRIVATE KEY-----\nnot to leave this host\n"
RUN_ID = "abcd1234"
WANDB_KEY = "wandb-test-key-7f3a"
LEGACY_PART = "qelv_proj_abc1_0.runhistory.parquet"
FIXTURES = os.path.join(vp.SOURCE_DIR, "tests", "import_wandb", "fixtures")
PLANTS = ["link", "dangling", "fifo"]
BOUND = 60  # seconds, scaled: a FIFO waited on would hold the command far past it


class Victim:
    """A file outside the folder, and a name beside it that must never be
    created, that the plant at `name` leads to."""

    def __init__(self, tmp_path, plant, name, content=VICTIM):
        self.plant = plant
        self.name = name
        self.content = content
        outside = tmp_path / "outside"
        outside.mkdir(exist_ok=True)
        self.file = str(outside / "victim")
        self.absent = str(outside / "never-created")
        with open(self.file, "wb") as f:
            f.write(content)
        os.makedirs(os.path.dirname(name), exist_ok=True)
        if os.path.lexists(name):
            os.remove(name)
        if plant == "link":
            os.symlink(self.file, name)
        elif plant == "dangling":
            os.symlink(self.absent, name)
        else:
            os.mkfifo(name)

    def untouched(self):
        with open(self.file, "rb") as f:
            assert f.read() == self.content
        assert not os.path.lexists(self.absent), "the dangling link's target was created"

    def reason(self):
        return "not a regular file" if self.plant == "fifo" else "it is a symbolic link"


# -- the commands, each in its own kind of folder -----------------------------

def reporter_run(tmp_path, plant_at, plant):
    """An offline reporter fed one undecodable frame (a line in errors.log),
    an init and a row, with `plant` at `plant_at` (relative to the run folder)."""
    home = str(tmp_path / "home")
    os.makedirs(home, exist_ok=True)
    run_dir = str(tmp_path / "run")
    victim = Victim(tmp_path, plant, os.path.join(run_dir, plant_at))
    env = vp.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
    sim = SdkSim.start(vp.VELMORA_BIN, run_dir, RUN_ID, env=env, connect=False)
    try:
        if plant_at != "logs/debug.log":
            sim.connect(timeout=BOUND)
            sim.send_bytes(frame(b""))
            sim.init(metric_names=["loss"])
            sim.metrics(1, [0.5])
            sim.close_socket()
        status = sim.wait(timeout=BOUND)
    finally:
        if sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()
    # The test's own reading of debug.log must not wait on a planted FIFO.
    debug = sim.debug_log() if os.path.isfile(os.path.join(run_dir, "logs", "debug.log")) else ""
    return victim, status, getattr(sim, "stderr", "") + debug


def sync_run(tmp_path, plant_at, plant):
    """`sync` of a dead run's folder, with `plant` at `plant_at` in it."""
    with FakeIngest() as fake:
        rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
        victim = Victim(tmp_path, plant, os.path.join(rd.path, plant_at))
        r = vp.run(["sync", rd.path], home=str(tmp_path), cwd=str(tmp_path),
                   env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, timeout=BOUND)
    return victim, r.status, r.stdout + r.stderr


def legacy_export(root):
    run_dir = os.path.join(root, "proj", "run")
    os.makedirs(run_dir, exist_ok=True)
    shutil.copy(os.path.join(FIXTURES, "history_0.parquet"), os.path.join(run_dir, LEGACY_PART))
    return run_dir


def import_run(tmp_path, plant_at, plant):
    """`import wandb` of an export folder, with `plant` at `plant_at` in it."""
    root = str(tmp_path / "export")
    legacy_export(root)
    victim = Victim(tmp_path, plant, os.path.join(root, plant_at))
    with FakeIngest() as fake:
        r = vp.run(["import", "wandb", root, "--api-key", "k"], home=str(tmp_path),
                   env={"VELMORA_HOST": fake.url}, timeout=BOUND)
    return victim, r.status, r.stdout + r.stderr


def export_run(tmp_path, plant_at, plant):
    """`export wandb --execute` into a folder with `plant` at `plant_at` in it."""
    out = str(tmp_path / "out")
    victim = Victim(tmp_path, plant, os.path.join(out, plant_at))
    with FakeWandb(key=WANDB_KEY) as fake:
        fake.add_runs("E", "P", 1)
        r = vp.run(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url,
                    "--api-key", WANDB_KEY, "--execute", "--output", out], home=str(tmp_path), timeout=BOUND)
    return victim, r.status, r.stdout + r.stderr


def logout_run(tmp_path, plant_at, plant):
    """`logout` with `plant` at `plant_at` in the config folder."""
    home = str(tmp_path / "home")
    folder = os.path.join(home, ".velmora")
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "config.toml"), "w") as f:
        f.write('[hosts."app.example.test"]\napi_key = "k2"\n')
    victim = Victim(tmp_path, plant, os.path.join(folder, plant_at))
    r = vp.run(["logout", "--host", "app.example.test"], home=home, timeout=BOUND)
    return victim, r.status, r.stdout + r.stderr


WAL = "run-%s.velmora" % RUN_ID

# (command, name planted, what the command does then): "refused" fails and
# names the file; "set aside" goes on with a fresh file and names the old one;
# "quiet" goes on and leaves the name alone; "read" fails like "refused", but
# takes a dangling link for the file that is not there (a run without a log).
WRITES = [
    (reporter_run, "logs/debug.log", "refused"),
    (reporter_run, WAL, "set aside"),
    (reporter_run, "logs/errors.log", "quiet"),
    (sync_run, WAL, "read"),
    (sync_run, ".velmora-sync.lock", "refused"),
    (import_run, ".velmora-import-checkpoint.db", "refused"),
    (export_run, ".velmora-export-checkpoint.db", "refused"),
    (logout_run, "config.toml.lock", "refused"),
]


@pytest.mark.parametrize("plant", PLANTS)
@pytest.mark.parametrize("command,name,outcome", WRITES,
                         ids=["%s:%s" % (c.__name__, n) for c, n, _ in WRITES])
def test_a_planted_name_is_never_written_through_nor_waited_on(tmp_path, command, name, outcome, plant):
    victim, status, output = command(tmp_path, name, plant)
    victim.untouched()
    if outcome == "read" and plant == "dangling":
        outcome = "quiet"
    if outcome in ("refused", "read"):
        assert status != 0, output
    else:
        assert status == 0, output
    if outcome == "quiet":
        return
    # The dangling link's name in the message: the one that was opened.
    assert "%s: %s" % (victim.name, victim.reason()) in output, output


@pytest.mark.parametrize("plant", PLANTS)
@pytest.mark.parametrize("name", ["files/output.log", "files/diff.patch"])
def test_a_planted_file_in_a_run_folder_is_never_uploaded(tmp_path, name, plant):
    with FakeIngest() as fake:
        rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
        rd.write("files/output.log", "epoch 1\n")
        rd.write("files/diff.patch", "--- a\n+++ b\n")
        victim = Victim(tmp_path, plant, rd.file(name), content=SECRET)
        r = vp.run(["sync", rd.path], home=str(tmp_path), cwd=str(tmp_path),
                   env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, timeout=BOUND)
        bodies = [q.body for q in fake.requests] + [u.data for u in fake.uploads.values()]
    victim.untouched()
    assert r.status == 0, r.stdout + r.stderr
    assert not any(b"PRIVATE KEY" in body for body in bodies)
    # The other file still goes up.
    assert len(fake.uploads) == 1, fake.uploads
    if plant != "dangling":  # a dangling link is a file that is not there
        assert "%s: %s" % (rd.file(name), victim.reason()) in r.stdout, r.stdout


@pytest.mark.parametrize("plant", ["link", "dangling"])
def test_a_legacy_history_part_that_leads_outside_its_run_folder_is_never_read(tmp_path, plant):
    root = str(tmp_path / "export")
    run_dir = legacy_export(root)
    part = os.path.join(run_dir, LEGACY_PART)
    os.remove(part)
    with open(os.path.join(FIXTURES, "history_0.parquet"), "rb") as f:
        rows = f.read()
    victim = Victim(tmp_path, plant, part, content=rows)
    r = vp.run(["import", "wandb", root, "--dry-run"], home=str(tmp_path),
               env={"VELMORA_HOST": "127.0.0.1:1"}, timeout=BOUND)
    victim.untouched()
    assert r.status == 0, r.stderr
    assert ("  Warning: failed to count rows for wandb-abc1: History file %s leads outside its run folder" % part
            in r.stderr), r.stderr
