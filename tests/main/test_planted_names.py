"""Names velmora opens in folders others may write (a run folder, an import
or export folder, the config folder): a symbolic link, a dangling link or a
FIFO planted at such a name, or a link at a folder part on the way to it,
never makes velmora write into, create, upload or wait on what it leads to.
Each case runs the real binary under a bound on time, and a victim file or
folder outside keeps its bytes. The folder a person names may itself be a
link, or lie under one: each command works there."""
import json
import os
import shutil
import sys

import pytest

import velmora_proc as vp
import waiting
from planted import Victim, VictimFolder
from fake_ingest import FakeIngest
from fake_wandb import FakeWandb
from sdk_sim import SdkSim, frame

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "import_wandb"))
from clickhouse_engine import ClickHouseEngine  # noqa: E402
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402
from test_import_wandb import CH_PASSWORD, Import  # noqa: E402

SECRET = b"-----BEGIN PRIVATE KEY-----\nnot to leave this host\n"
RUN_ID = "abcd1234"
WANDB_KEY = "wandb-test-key-7f3a"
LEGACY_PART = "qelv_proj_abc1_0.runhistory.parquet"
FIXTURES = os.path.join(vp.SOURCE_DIR, "tests", "import_wandb", "fixtures")
PLANTS = ["link", "dangling", "fifo"]
BOUND = 60  # seconds, scaled: a FIFO waited on would hold the command far past it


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


# What an export of one run with its media writes below the output folder.
EXPORTED = ["P/run-0000/history_0.parquet", "P/run-0000/run.json", "P/run-0000/media/images/a.png"]


def export_media(out, home):
    """`export wandb --execute --include-media` of one run into `out`."""
    with FakeWandb(key=WANDB_KEY) as fake:
        fake.add_runs("E", "P", 1)
        fake.set_history("E", "P", "run-0000", [b"segment 0"])
        fake.add_file("E", "P", "run-0000", "media/images/a.png", b"service png")
        return vp.run(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url,
                       "--api-key", WANDB_KEY, "--execute", "--include-media", "--output", out],
                      home=home, timeout=BOUND)


def export_into(tmp_path, plant_at, plant):
    """The export with a link (`plant`) at the folder part `plant_at` below
    the output folder."""
    out = str(tmp_path / "out")
    below = [os.path.relpath(f, plant_at) for f in EXPORTED if f.startswith(plant_at + "/")]
    victim = VictimFolder(tmp_path, plant, os.path.join(out, plant_at), below)
    r = export_media(out, str(tmp_path))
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


def import_sqlite_sibling(tmp_path, plant_at, plant):
    victim, status, output = import_run(tmp_path, plant_at, plant)
    return victim, status, output, str(tmp_path / "export")


def export_sqlite_sibling(tmp_path, plant_at, plant):
    victim, status, output = export_run(tmp_path, plant_at, plant)
    return victim, status, output, str(tmp_path / "out")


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


# (command, a folder part below the folder it works in): a link there, to a
# victim folder or dangling, is refused naming the part, and nothing below
# it is made, written or removed. The export reports the run's failure and
# still ends with status 0, as it does for every run that fails.
FOLDER_PARTS = [
    (export_into, "P"),
    (export_into, "P/run-0000"),
    (export_into, "P/run-0000/media"),
    (export_into, "P/run-0000/media/images"),
]


@pytest.mark.parametrize("plant", ["link", "dangling"])
@pytest.mark.parametrize("command,part", FOLDER_PARTS, ids=["%s:%s" % (c.__name__, p) for c, p in FOLDER_PARTS])
def test_a_link_at_a_folder_part_is_never_followed(tmp_path, command, part, plant):
    victim, status, output = command(tmp_path, part, plant)
    victim.untouched()
    assert status == 0, output
    assert "  Errors:    1" in output, output
    assert "%s: it is a symbolic link" % victim.name in output, output


SIBLINGS = [(c, db + suffix) for c, db in [(import_sqlite_sibling, ".velmora-import-checkpoint.db"),
                                            (export_sqlite_sibling, ".velmora-export-checkpoint.db")]
            for suffix in ("-wal", "-shm", "-journal")]


@pytest.mark.parametrize("plant", PLANTS + ["folder"])
@pytest.mark.parametrize("command,name", SIBLINGS, ids=["%s:%s" % (c.__name__, n) for c, n in SIBLINGS])
def test_a_plant_beside_a_checkpoint_fails_naming_it_and_makes_nothing(tmp_path, command, name, plant):
    victim, status, output, folder = command(tmp_path, name, plant)
    victim.untouched()
    assert status != 0, output
    assert "%s: %s" % (victim.name, victim.reason()) in output, output
    db = os.path.join(folder, name[:name.rindex("-")])
    assert not os.path.lexists(db), "the checkpoint was made"


def legacy_run_with_metadata(root):
    run_dir = legacy_export(root)
    with open(os.path.join(run_dir, "run_meta.json"), "w") as f:
        json.dump({"run_id": "abc1", "name": "legacy", "state": "finished"}, f)
    for name in ("metadata.json", "summary.json", "config.json"):
        with open(os.path.join(run_dir, name), "w") as f:
            json.dump({"own": name}, f)
    return run_dir


@pytest.mark.parametrize("name", ["run_meta.json", "metadata.json", "summary.json", "config.json"])
@pytest.mark.parametrize("plant", ["link", "dangling"])
def test_a_legacy_metadata_file_that_leads_outside_its_run_folder_fails_that_run(tmp_path, name, plant):
    root = str(tmp_path / "export")
    run_dir = legacy_run_with_metadata(root)
    path = os.path.join(run_dir, name)
    os.remove(path)
    private = json.dumps({"run_id": "abc1", "private": "VICTIM PRIVATE CONFIG"}).encode()
    victim = Victim(tmp_path, plant, path, content=private)
    with FakeIngest() as fake:
        r = vp.run(["import", "wandb", root, "--api-key", "k"], home=str(tmp_path),
                   env={"VELMORA_HOST": fake.url}, timeout=BOUND)
        bodies = [q.body for q in fake.requests]
    victim.untouched()
    assert r.status != 0, r.stdout + r.stderr
    assert "Metadata file %s leads outside its run folder" % path in r.stderr, r.stderr
    assert "  Runs: 0/1 succeeded, 1 failed" in r.stdout, r.stdout
    assert not any(b"VICTIM PRIVATE" in body for body in bodies)


def test_a_legacy_metadata_file_linked_inside_its_run_folder_is_read(tmp_path):
    # The export folder itself is named through a linked parent: that is
    # no way out of the run folder.
    real = str(tmp_path / "real" / "export")
    run_dir = legacy_run_with_metadata(real)
    os.rename(os.path.join(run_dir, "config.json"), os.path.join(run_dir, "config-kept.json"))
    os.symlink("config-kept.json", os.path.join(run_dir, "config.json"))
    root = named_through(tmp_path, "under a linked parent", real)
    with FakeIngest() as fake:
        r = vp.run(["import", "wandb", root, "--api-key", "k"], home=str(tmp_path),
                   env={"VELMORA_HOST": fake.url}, timeout=BOUND)
        bodies = [q.body for q in fake.requests_to("/ingest/init")]
    assert r.status == 0, r.stdout + r.stderr
    assert any(b"config.json" in body for body in bodies), bodies


# -- the folder a person names ------------------------------------------------

def named_through(tmp_path, how, real):
    """The name a person gives for the folder `real` (which lies in
    tmp_path/real): a link to it, or its path through a linked parent."""
    if how == "a link":
        os.symlink(real, str(tmp_path / "named"))
        return str(tmp_path / "named")
    os.symlink(str(tmp_path / "real"), str(tmp_path / "via"))
    return os.path.join(str(tmp_path / "via"), os.path.basename(real))


NAMED = ["a link", "under a linked parent"]


@pytest.mark.parametrize("how", NAMED)
def test_export_works_into_an_output_folder_named_through_a_link(tmp_path, how):
    real = str(tmp_path / "real" / "out")
    os.makedirs(real)
    r = export_media(named_through(tmp_path, how, real), str(tmp_path))
    assert r.status == 0, r.stdout + r.stderr
    assert "  Completed: 1" in r.stdout and "Errors" not in r.stdout, r.stdout + r.stderr
    with open(os.path.join(real, "P", "run-0000", "media", "images", "a.png"), "rb") as f:
        assert f.read() == b"service png"
    assert json.load(open(os.path.join(real, "P", "run-0000", "run.json")))["files"]["history"] == [
        "history_0.parquet"]
    assert os.path.isfile(os.path.join(real, ".velmora-export-checkpoint.db"))


@pytest.mark.parametrize("how,method", [(h, "pipeline") for h in NAMED] + [("under a linked parent", "direct")])
def test_import_works_from_a_folder_named_through_a_link(tmp_path, how, method):
    engine = ClickHouseEngine(user="importer", password=CH_PASSWORD) if method == "direct" else None
    try:
        imp = Import(str(tmp_path), method, ch=engine.database() if engine else None)
        try:
            real = str(tmp_path / "real" / "export")
            os.makedirs(os.path.dirname(real))
            shutil.move(imp.root, real)
            imp.root = named_through(tmp_path, how, real)
            r = imp.run()
            assert r.status == 0, r.stdout + r.stderr
            assert "  Runs: 3/3 succeeded, 0 failed" in r.stdout, r.stdout
            assert os.path.isfile(os.path.join(real, ".velmora-import-checkpoint.db"))
            again = imp.run()
            assert again.status == 0 and "Checkpoint: 3 runs already imported" in again.stdout, again.stdout
        finally:
            imp.close()
    finally:
        if engine:
            engine.stop()


@pytest.mark.parametrize("how", NAMED)
def test_login_and_logout_work_in_a_config_folder_named_through_a_link(tmp_path, how):
    if how == "a link":
        real = str(tmp_path / "real" / "velmora-config")
        os.makedirs(real)
        home = str(tmp_path / "home")
        os.makedirs(home)
        os.symlink(real, os.path.join(home, ".velmora"))
    else:
        real_home = str(tmp_path / "real" / "home")
        os.makedirs(real_home)
        home = named_through(tmp_path, how, real_home)
        real = os.path.join(real_home, ".velmora")
    with FakeIngest() as fake:
        host = fake.url.split("//", 1)[1]
        r = vp.run(["login", "--host", host, "--key", "K"], home=home, timeout=BOUND)
        assert r.status == 0, r.stdout + r.stderr
        with open(os.path.join(real, "config.toml")) as f:
            assert 'api_key = "K"' in f.read()
        r = vp.run(["logout", "--host", host], home=home, timeout=BOUND)
        assert r.status == 0, r.stdout + r.stderr
    with open(os.path.join(real, "config.toml")) as f:
        assert host not in f.read()
    assert os.path.isfile(os.path.join(real, "config.toml.lock"))


# -- a link at a folder part below the folder --------------------------------

# What a folder that a planted link leads to holds: a file at each name that
# velmora reads, writes or uploads below a run folder.
VICTIM_FILES = {
    "debug.log": b"the victim's own log\n",
    "velmora-metadata.json": b'{"run_id": "%s"}' % RUN_ID.encode(),
    "config.json": b'{"the victim": "config"}',
    "velmora-summary.json": b"{}",
    "output.log": b"VICTIM PRIVATE CONSOLE LOG\n",
    "diff.patch": b"--- VICTIM PRIVATE DIFF\n",
    "img.png": b"\x89PNG\r\n\x1a\nVICTIM PRIVATE IMAGE",
}
SECRETS = [b"VICTIM PRIVATE", b"the victim"]


def start_reporter(tmp_path, run_dir, fake=None):
    home = str(tmp_path / "home")
    os.makedirs(home, exist_ok=True)
    env = {"VELMORA_API_KEY": "k"}
    env.update({"VELMORA_HOST": fake.url} if fake else {"VELMORA_MODE": "offline"})
    # The SDK's metadata is left out: with `files` a link it would go where
    # the link leads, and the reporter does not need it.
    return SdkSim.start(vp.VELMORA_BIN, run_dir, RUN_ID, env=vp.clean_env(home, env), connect=False,
                        write_metadata=False)


def finish_reporter(sim):
    try:
        status = sim.wait(timeout=BOUND)
    finally:
        if sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()
    debug = sim.debug_log() if os.path.isfile(os.path.join(sim.run_dir, "logs", "debug.log")) else ""
    return status, getattr(sim, "stderr", "") + debug


def folder_reporter_offline(tmp_path, plant_at):
    """An offline reporter fed an undecodable frame (a line in errors.log),
    an init, a config and a row, with a link at the folder `plant_at`."""
    run_dir = str(tmp_path / "run")
    victim = VictimFolder(tmp_path, "link", os.path.join(run_dir, plant_at), VICTIM_FILES)
    sim = start_reporter(tmp_path, run_dir)
    ended = ""
    try:
        sim.connect(timeout=BOUND)
    except RuntimeError as e:  # the reporter ended before it listened, saying why
        ended = str(e)
    if sim.sock is not None:
        sim.send_bytes(frame(b""))
        sim.init(metric_names=["loss"])
        sim.config({"lr": 0.1})
        sim.metrics(1, [0.5])
        sim.close_socket()
    status, output = finish_reporter(sim)
    return victim, status, ended + output, []


def folder_reporter_online(tmp_path, plant_at):
    """An online reporter that registers the run, takes a config, a row, and
    a media notice for a file staged below `plant_at`, with a link at that
    folder; then the SDK goes and the run finishes."""
    run_dir = str(tmp_path / "run")
    victim = VictimFolder(tmp_path, "link", os.path.join(run_dir, plant_at), VICTIM_FILES)
    staged = os.path.join(run_dir, plant_at, "img.png")
    with FakeIngest() as fake:
        sim = start_reporter(tmp_path, run_dir, fake)
        sim.connect(timeout=BOUND)
        sim.init(metric_names=["loss"])
        waiting.wait_for(lambda: os.path.exists(os.path.join(run_dir, "init.status")), BOUND, "init.status")
        sim.config({"lr": 0.1})
        sim.metrics(1, [0.5])
        sim.media(1, [{"path": staged, "key": "img"}])
        waiting.wait_for(lambda: "Media upload failed for %s" % staged in sim.debug_log()
                         or fake.requests_to("/ingest/media/register"), BOUND, "the media notice handled")
        sim.close_socket()
        status, output = finish_reporter(sim)
        bodies = [q.body for q in fake.requests] + [u.data for u in fake.uploads.values()]
    return victim, status, output, bodies


def folder_sync(tmp_path, plant_at):
    """`sync` of a dead run's folder with a link at the folder `plant_at`,
    which leads to a folder that holds the run's metadata."""
    with FakeIngest() as fake:
        rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
        victim = VictimFolder(tmp_path, "link", os.path.join(rd.path, plant_at), VICTIM_FILES)
        r = vp.run(["sync", rd.path], home=str(tmp_path), cwd=str(tmp_path),
                   env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, timeout=BOUND)
        bodies = [q.body for q in fake.requests] + [u.data for u in fake.uploads.values()]
    return victim, r.status, r.stdout + r.stderr, bodies


# (command, folder linked, what the command does then): "refused" fails and
# names the link; "quiet" goes on without what lies below the link.
FOLDER_LINKS = [
    (folder_reporter_offline, "logs", "refused"),
    (folder_reporter_offline, "files", "quiet"),
    (folder_reporter_online, "files", "quiet"),
    (folder_reporter_online, "media", "quiet"),
    (folder_reporter_online, "files/media", "quiet"),
    (folder_sync, "files", "refused"),
]


@pytest.mark.parametrize("command,folder,outcome", FOLDER_LINKS,
                         ids=["%s:%s" % (c.__name__, f) for c, f, _ in FOLDER_LINKS])
def test_a_link_at_a_run_folders_folder_part_is_never_followed(tmp_path, command, folder, outcome):
    victim, status, output, bodies = command(tmp_path, folder)
    victim.untouched()
    assert not any(secret in body for body in bodies for secret in SECRETS), "the victim's files went up"
    if outcome == "refused":
        assert status != 0, output
        assert "%s: it is a symbolic link" % victim.name in output, output
    else:
        assert status == 0, output


# -- the folder a person names may be a link, or lie under one ---------------

def run_folder_named_through(tmp_path, how):
    """Where the real folder `real` is named from: a link to it, or a path
    through a linked parent."""
    real = tmp_path / "real" / "runs"
    os.makedirs(real)
    if how == "link":
        os.symlink(str(real / "run"), str(tmp_path / "named"))
        return str(real / "run"), str(tmp_path / "named")
    os.symlink(str(real), str(tmp_path / "linked-parent"))
    return str(real / "run"), str(tmp_path / "linked-parent" / "run")


@pytest.mark.parametrize("online", [False, True], ids=["offline", "online"])
@pytest.mark.parametrize("how", ["link", "linked parent"])
def test_the_reporter_works_in_a_run_folder_reached_through_a_link(tmp_path, how, online):
    real, named = run_folder_named_through(tmp_path, how)
    os.makedirs(os.path.join(real, "files"))
    with open(os.path.join(real, "files", "output.log"), "w") as f:
        f.write("epoch 1\n")
    with FakeIngest() as fake:
        sim = start_reporter(tmp_path, named, fake if online else None)
        sim.connect(timeout=BOUND)
        sim.init(metric_names=["loss"])
        sim.config({"lr": 0.1})
        sim.metrics(1, [0.5])
        sim.close_socket()
        status, output = finish_reporter(sim)
        uploads = [u.data for u in fake.uploads.values()]
    assert status == 0, output
    assert os.path.getsize(os.path.join(real, "run-%s.velmora" % RUN_ID)) > 0 or online
    assert "Starting velmora reporter" in open(os.path.join(real, "logs", "debug.log")).read()
    with open(os.path.join(real, "files", "config.json")) as f:
        assert json.load(f) == {"lr": 0.1}
    if online:
        with open(os.path.join(real, "files", "velmora-metadata.json")) as f:
            assert json.load(f)["storage_key"]
        assert b"epoch 1\n" in uploads


@pytest.mark.parametrize("how", ["link", "linked parent"])
def test_sync_works_in_a_run_folder_reached_through_a_link(tmp_path, how):
    real, named = run_folder_named_through(tmp_path, how)
    rd = dead_run_dir(tmp_path, [init(["loss"]), m(1, 1000.0, [0.5])], run_id=RUN_ID)
    rd.write("files/output.log", "epoch 1\n")
    shutil.move(rd.path, real)
    with FakeIngest() as fake:
        r = vp.run(["sync", named], home=str(tmp_path), cwd=str(tmp_path),
                   env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, timeout=BOUND)
        uploads = [u.data for u in fake.uploads.values()]
    assert r.status == 0, r.stdout + r.stderr
    assert "Synced run %s" % RUN_ID in r.stderr, r.stderr
    with open(os.path.join(real, "files", "velmora-metadata.json")) as f:
        assert "sync_completed_at_ms" in json.load(f)
    assert b"epoch 1\n" in uploads
