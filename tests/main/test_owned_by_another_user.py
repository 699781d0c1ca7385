"""What another user of a team folder puts where velmora looks is never
taken for the user's own: velmora runs as one unprivileged uid, the plants
are made as another, in team folders of each kind (everyone may write,
with and without the sticky bit; the group may write). What is refused is
refused before any request; what the user owns works as before."""
import os
import pathlib
import sqlite3
import sys

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from fake_wandb import FakeWandb
from owners import PLANTER, USER, as_uid, own, planted, refused_line, run_as_user, team  # noqa: F401

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "import_wandb"))
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402
from test_import_wandb import RUNS, make_export  # noqa: E402

BOUND = 60  # seconds, scaled
IMPORT_CHECKPOINT = ".velmora-import-checkpoint.db"
EXPORT_CHECKPOINT = ".velmora-export-checkpoint.db"


def checkpoint_line(path, uid):
    return "%s: a checkpoint of another user (uid %d); import or export from a copy of the folder" % (path, uid)


def staged_runs(team, name, value):
    """A `.velmora` of one dead run (id aaaa0001, a point of `value`),
    built in the staging folder."""
    rd = dead_run_dir(pathlib.Path(team.staging) / name, [init(["loss"]), m(1, 1000.0, [value])],
                      name="run-20260101_000000-aaaa0001", run_id="aaaa0001")
    return os.path.dirname(rd.path)


def staged_checkpoint(team, name):
    """A checkpoint database that says every run of RUNS[0] was imported."""
    path = os.path.join(team.staging, name)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE runs (external_id TEXT PRIMARY KEY, phase TEXT NOT NULL, timestamp REAL NOT NULL, "
               "error_message TEXT, generation INTEGER NOT NULL DEFAULT 0)")
    db.execute("INSERT INTO runs VALUES ('a1', 'finished', 0, NULL, 0)")
    db.commit()
    db.close()
    os.chmod(path, 0o666)
    return path


def sync_env(fake):
    return {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}


# -- the search for the run-data folder ---------------------------------------

def test_another_users_run_data_folder_up_the_tree_ends_the_search(team):
    theirs = planted(staged_runs(team, "theirs", 999.0), os.path.join(team.shared, ".velmora"))
    # Theirs for anyone to write in, as a team's would be.
    as_uid(PLANTER, "chmod", "-R", "a+rwX", theirs)
    project = os.path.join(team.shared, "proj")
    as_uid(USER, "mkdir", project)
    with FakeIngest() as fake:
        r = run_as_user(["sync", "--all"], team.home, env=sync_env(fake), cwd=project, timeout=BOUND)
        requests = list(fake.requests)
    assert r.status != 0, r.stdout + r.stderr
    assert refused_line(os.path.join(team.shared, ".velmora"), PLANTER) in r.stderr, r.stderr
    assert "VELMORA_RUN_DATA_DIR" in r.stderr, r.stderr
    assert requests == [], "the forged run was sent"


def test_the_users_own_linked_run_data_folder_is_found_first(team):
    planted(staged_runs(team, "theirs", 999.0), os.path.join(team.shared, ".velmora"))
    mine = os.path.join(team.home, "mine")
    os.rename(staged_runs(team, "mine", 0.5), mine)
    own(mine)
    project = os.path.join(team.shared, "proj")
    as_uid(USER, "mkdir", project)
    as_uid(USER, "ln", "-s", mine, os.path.join(project, ".velmora"))
    with FakeIngest() as fake:
        r = run_as_user(["sync", "--all"], team.home, env=sync_env(fake), cwd=project, timeout=BOUND)
        bodies = b"".join(q.body for q in fake.requests)
    assert r.status == 0, r.stdout + r.stderr
    assert "Synced 1 run(s), skipped 0, failed 0" in r.stderr, r.stderr
    assert b"999" not in bodies


# -- the checkpoint databases -------------------------------------------------

def shared_export(team, owner):
    """An export of RUNS[0] in the team folder, every part of it `owner`'s:
    the user's with its top folder as writable as the team folder, a
    colleague's writable by the colleague alone."""
    staged = make_export(os.path.join(team.staging, "export"), [RUNS[0]])
    root = os.path.join(team.shared, "export")
    as_uid(owner, "cp", "-r", staged, root)
    if owner == USER:
        os.chmod(root, os.stat(team.shared).st_mode & 0o7777)
    return root


# Who plants what: the checkpoint itself or a file SQLite keeps beside it, in
# an export of the user's, or the checkpoint of the colleague whose export
# folder it is.
IMPORT_PLANTS = [
    ("checkpoint", USER, IMPORT_CHECKPOINT),
    ("beside it", USER, IMPORT_CHECKPOINT + "-wal"),
    ("the folder owner's", PLANTER, IMPORT_CHECKPOINT),
]


@pytest.mark.parametrize("plant,folder_owner,name", IMPORT_PLANTS, ids=[p[0] for p in IMPORT_PLANTS])
def test_another_users_import_checkpoint_stops_the_import_before_any_request(team, plant, folder_owner, name):
    root = shared_export(team, folder_owner)
    if name == IMPORT_CHECKPOINT:
        planted(staged_checkpoint(team, name), os.path.join(root, name))
    else:
        as_uid(PLANTER, "touch", os.path.join(root, name))
    with FakeIngest() as fake:
        r = run_as_user(["import", "wandb", root, "--api-key", "k"], team.home, env={"VELMORA_HOST": fake.url},
                        timeout=BOUND)
        requests = list(fake.requests)
    assert r.status != 0, r.stdout + r.stderr
    assert checkpoint_line(os.path.join(root, name), PLANTER) in r.stderr, r.stdout + r.stderr
    assert requests == []


def test_a_checkpoint_with_a_second_link_stops_the_import(team):
    root = shared_export(team, USER)
    checkpoint = os.path.join(root, IMPORT_CHECKPOINT)
    as_uid(USER, "cp", staged_checkpoint(team, "staged.db"), checkpoint)
    as_uid(USER, "ln", checkpoint, os.path.join(root, "another-name"))
    with FakeIngest() as fake:
        r = run_as_user(["import", "wandb", root, "--api-key", "k"], team.home, env={"VELMORA_HOST": fake.url},
                        timeout=BOUND)
        requests = list(fake.requests)
    assert r.status != 0, r.stdout + r.stderr
    assert "%s: it has 2 links" % checkpoint in r.stderr, r.stdout + r.stderr
    assert requests == []


def test_another_users_export_checkpoint_stops_the_export_before_any_request(team):
    out = os.path.join(team.shared, "out")
    as_uid(USER, "mkdir", out)
    os.chmod(out, os.stat(team.shared).st_mode & 0o7777)
    planted(staged_checkpoint(team, EXPORT_CHECKPOINT), os.path.join(out, EXPORT_CHECKPOINT))
    with FakeWandb(key="wk") as fake:
        r = run_as_user(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url,
                         "--api-key", "wk", "--output", out, "--execute"], team.home, timeout=BOUND)
        requests = list(fake.requests)
    assert r.status != 0, r.stdout + r.stderr
    assert checkpoint_line(os.path.join(out, EXPORT_CHECKPOINT), PLANTER) in r.stderr, r.stdout + r.stderr
    assert requests == []


# -- what a scan of the run-data folder meets ---------------------------------

def user_run(team, at, value=0.5, run_id="aaaa0001", name="run-20260101_000000-aaaa0001"):
    """The user's own dead run, copied into `at` by the user."""
    rd = dead_run_dir(pathlib.Path(team.staging) / ("mine-" + run_id), [init(["loss"]), m(1, 1000.0, [value])],
                      name=name, run_id=run_id)
    as_uid(USER, "cp", "-r", rd.path, os.path.join(at, name))
    return os.path.join(at, name)


def forged_run(team, at, name="run-20260101_000001-aaaa0001"):
    """Another user's run of the same id with a forged point, for anyone to
    write in."""
    rd = dead_run_dir(pathlib.Path(team.staging) / "forged", [init(["loss"]), m(1, 1000.0, [999.0])],
                      name=name, run_id="aaaa0001")
    run = planted(rd.path, os.path.join(at, name))
    as_uid(PLANTER, "chmod", "-R", "a+rwX", run)
    return run


# The run-data folder named: the team folder itself, or a `.velmora` in it
# that the member who plants made, as writable as the team folder.
@pytest.mark.parametrize("made_by", ["root", "the planter"])
def test_sync_all_skips_another_users_run_in_a_shared_run_data_folder(team, made_by):
    runs = team.shared
    if made_by == "the planter":
        runs = os.path.join(team.shared, ".velmora")
        as_uid(PLANTER, "mkdir", runs)
        as_uid(PLANTER, "chmod", "%o" % (os.stat(team.shared).st_mode & 0o7777), runs)
    mine = user_run(team, runs)
    forged = forged_run(team, runs)
    with FakeIngest() as fake:
        r = run_as_user(["sync", "--all"], team.home, env=dict(sync_env(fake), VELMORA_RUN_DATA_DIR=runs),
                        cwd=team.home, timeout=BOUND)
        bodies = b"".join(q.body for q in fake.requests)
    assert r.status == 0, r.stdout + r.stderr
    assert "Skipping " + refused_line(forged, PLANTER) in r.stderr, r.stderr
    assert "Synced 1 run(s), skipped 1, failed 0" in r.stderr, r.stderr
    assert b"999" not in bodies, "the forged point was sent"
    assert b"0.5" in bodies
    assert os.path.exists(os.path.join(mine, "files", "velmora-metadata.json"))


# The workspace named in VELMORA_RUN_DATA_DIR for `sync --all`, or the run in
# it named on the command line.
@pytest.mark.parametrize("named_by", ["VELMORA_RUN_DATA_DIR", "sync PATH"])
def test_root_syncs_the_runs_a_container_uid_wrote_where_only_it_can_write(team, named_by):
    workspace = os.path.join(team.shared, "workspace")
    as_uid(PLANTER, "mkdir", "-m", "755", workspace)
    rd = dead_run_dir(pathlib.Path(team.staging) / "ci", [init(["loss"]), m(1, 1000.0, [0.25])],
                      name="run-20260101_000000-cccc0001", run_id="cccc0001")
    run = planted(rd.path, os.path.join(workspace, os.path.basename(rd.path)))
    args = ["sync", "--all"] if named_by == "VELMORA_RUN_DATA_DIR" else ["sync", run]
    with FakeIngest() as fake:
        r = vp.run(args, home=team.home, cwd=team.home, timeout=BOUND,
                   env=dict(sync_env(fake), VELMORA_RUN_DATA_DIR=workspace))
        bodies = b"".join(q.body for q in fake.requests)
    assert r.status == 0, r.stdout + r.stderr
    if named_by == "VELMORA_RUN_DATA_DIR":
        assert "Synced 1 run(s), skipped 0, failed 0" in r.stderr, r.stderr
    assert b"cccc0001" in bodies


# -- a fixed name in a run folder ---------------------------------------------

def test_another_users_file_at_the_runs_log_is_never_taken_for_it(team):
    run = user_run(team, team.shared)
    as_uid(USER, "chmod", "%o" % (os.stat(team.shared).st_mode & 0o7777), run)
    log = os.path.join(run, "run-aaaa0001.velmora")
    os.remove(log)
    as_uid(PLANTER, "touch", log)
    as_uid(PLANTER, "chmod", "666", log)
    with FakeIngest() as fake:
        r = run_as_user(["sync", run], team.home, env=sync_env(fake), cwd=team.home, timeout=BOUND)
    assert refused_line(log, PLANTER) in r.stderr, r.stdout + r.stderr
    assert "Synced run" not in r.stderr, r.stderr
    assert r.status != 0, r.stdout + r.stderr
    assert os.stat(log).st_size == 0
