"""Below the folder a person names, every part of every path counts only when
the user or root owns it or the folder holding it is not shared: the
folders on the way to a name and the folders velmora reuses, each link after
the first, and a file it writes with a second name. velmora runs as one
unprivileged uid, the plants are made as another, in team folders of each
kind; what the user and root own works as before."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import velmora_proc as vp
from fake_clickhouse import FakeClickHouse
from fake_ingest import FakeIngest
from fake_wandb import FakeWandb
from owners import PLANTER, TEAM, USER, as_uid, planted, refused_line, run_as_user, team  # noqa: F401
from waiting import scaled

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "import_wandb"))
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402
from test_import_wandb import FIX, RUNS, make_export  # noqa: E402

BOUND = 60  # seconds, scaled
WANDB_KEY = "wk"
LEGACY_PART = "qelv_alpha_l1_0.runhistory.parquet"


def team_mode(team):
    return "%o" % (os.stat(team.shared).st_mode & 0o7777)


def sync_env(fake, **extra):
    return dict({"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}, **extra)


def staged_run(team, tag, value, run_id):
    """A dead run (one point of `value`) built in the staging folder."""
    return dead_run_dir(pathlib.Path(team.staging) / tag, [init(["loss"]), m(1, 1000.0, [value])],
                        name="run-20260101_000000-" + run_id, run_id=run_id).path


def user_run(team, at, value=0.5, run_id="aaaa0001", shared=False):
    """The user's own dead run copied into `at`; `shared`: its folders as
    writable as the team folder, so that the planter may put names in them."""
    staged = staged_run(team, "mine-" + run_id, value, run_id)
    run = os.path.join(at, os.path.basename(staged))
    as_uid(USER, "cp", "-r", staged, run)
    if shared:
        for d, _, _ in os.walk(run):
            as_uid(USER, "chmod", team_mode(team), d)
    return run


def swap_for_planters(team, path, staged):
    """What stands at `path` replaced by PLANTER's copy of `staged`, for
    anyone to write in."""
    as_uid(USER, "rm", "-rf", path)
    planted(staged, path)
    as_uid(PLANTER, "chmod", "-R", "a+rwX", path)
    return path


# -- a folder on the way to a name in a run folder -----------------------------

def planters_files_folder(team, run):
    """The run's `files` folder swapped for the planter's, which holds a
    copy of the metadata the sync reads: only the planter may write in it,
    so that its last name alone would count."""
    staged = os.path.join(team.staging, "files")
    os.makedirs(staged)
    shutil.copy(os.path.join(run, "files", "velmora-metadata.json"), staged)
    theirs = swap_for_planters(team, os.path.join(run, "files"), staged)
    as_uid(PLANTER, "chmod", "-R", "go-w", theirs)
    return theirs


def test_sync_of_a_run_refuses_another_users_folder_in_it_before_any_request(team):
    run = user_run(team, team.shared, shared=True)
    theirs = planters_files_folder(team, run)
    with FakeIngest() as fake:
        r = run_as_user(["sync", run], team.home, env=sync_env(fake), timeout=BOUND)
        requests = list(fake.requests)
    assert r.status != 0, r.stdout + r.stderr
    assert refused_line(theirs, PLANTER) in r.stderr, r.stdout + r.stderr
    assert requests == []


def sync_all_past_another_users_files_folder(team):
    """`sync --all` of the user's run and of a run (a point of 999) whose
    `files` folder the planter swapped for theirs."""
    runs = os.path.join(team.shared, "runs")
    as_uid(USER, "mkdir", "-m", team_mode(team), runs)
    kept = user_run(team, runs, run_id="aaaa0002")
    theirs = planters_files_folder(team, user_run(team, runs, value=999.0, shared=True))
    with FakeIngest() as fake:
        r = run_as_user(["sync", "--all"], team.home, env=sync_env(fake, VELMORA_RUN_DATA_DIR=runs),
                        timeout=BOUND)
        bodies = b"".join(q.body for q in fake.requests)
    return r, bodies, theirs, kept


def test_sync_all_leaves_a_run_whose_inner_folder_is_another_users(team):
    r, bodies, _, kept = sync_all_past_another_users_files_folder(team)
    assert b"999" not in bodies, "the run was sent through another user's folder"
    assert b"aaaa0002" in bodies
    assert os.path.exists(os.path.join(kept, "files", "velmora-metadata.json"))


def test_sync_all_names_and_counts_the_run_it_leaves(team):
    r, _, theirs, _ = sync_all_past_another_users_files_folder(team)
    assert refused_line(theirs, PLANTER) in r.stdout + r.stderr, r.stdout + r.stderr
    assert "skipped 1" in r.stderr, r.stderr


# -- the import's scan, in both layouts ---------------------------------------

def legacy_export(root):
    run_dir = os.path.join(root, "alpha", "l1")
    os.makedirs(run_dir)
    shutil.copy(os.path.join(FIX, "history_0.parquet"), os.path.join(run_dir, LEGACY_PART))
    return root


def shared_user_export(team, layout):
    """The user's export in the team folder, each of its folders as writable
    as the team folder."""
    staged = os.path.join(team.staging, "export")
    if layout == "manifest":
        make_export(staged, [RUNS[0], RUNS[2]])
    else:
        legacy_export(staged)
    root = os.path.join(team.shared, "export")
    as_uid(USER, "cp", "-r", staged, root)
    for d, _, _ in os.walk(root):
        as_uid(USER, "chmod", team_mode(team), d)
    return root


def staged_copy(team, root, rel):
    """A copy of what the user's export holds at `rel`, in the staging folder."""
    src = os.path.join(root, rel)
    dst = os.path.join(team.staging, "plant-" + rel.replace("/", "_"))
    (shutil.copytree if os.path.isdir(src) else shutil.copy)(src, dst)
    return dst


# layout, what the planter puts in place of the user's, relative to the export
IMPORT_PLANTS = [
    ("manifest", "project folder", "alpha"),
    ("manifest", "run folder", "alpha/a1"),
    ("manifest", "run.json", "alpha/a1/run.json"),
    ("manifest", "history part", "alpha/a1/history_0.parquet"),
    ("manifest", "media folder", "beta/b1/media"),
    ("manifest", "media file", "beta/b1/media/images/img_0.png"),
    ("manifest", "audio file", "beta/b1/media/audio/clip.wav"),
    ("legacy", "project folder", "alpha"),
    ("legacy", "run folder", "alpha/l1"),
    ("legacy", "history part", "alpha/l1/" + LEGACY_PART),
]


def import_as_user(team, root):
    """`import wandb` of `root` by the user, into fake services."""
    with FakeIngest() as ingest, FakeClickHouse(user="u", password="p", database="d") as ch:
        ingest.set_valid_keys(["k"])
        env = {"VELMORA_HOST": ingest.url, "CLICKHOUSE_URL": ch.url, "CLICKHOUSE_USER": "u",
               "CLICKHOUSE_PASSWORD": "p", "CLICKHOUSE_DATABASE": "d"}
        return run_as_user(["import", "wandb", root, "--api-key", "k"], team.home, env=env, timeout=BOUND)


@pytest.mark.parametrize("layout,what,rel", IMPORT_PLANTS,
                         ids=["%s-%s" % p[:2] for p in IMPORT_PLANTS])
def test_the_import_never_takes_another_users_part_of_an_export(team, layout, what, rel):
    root = shared_user_export(team, layout)
    theirs = swap_for_planters(team, os.path.join(root, rel), staged_copy(team, root, rel))
    r = import_as_user(team, root)
    out = r.stdout + r.stderr
    assert refused_line(theirs, PLANTER) in out, out
    if what != "history part":
        # Skipped, named: a project, a run, or a media file (left out as a
        # missing one would be, the rest of its run imported).
        assert "Skipping " + refused_line(theirs, PLANTER) in out, out
    else:
        # The run that holds it is never counted as imported.
        runs = 2 if layout == "manifest" else 1
        assert "Runs: %d/%d succeeded" % (runs, runs) not in out, out


def test_the_users_media_file_linked_inside_its_run_folder_is_imported(team):
    root = shared_user_export(team, "manifest")
    media = os.path.join(root, "beta", "b1", "media", "images")
    as_uid(USER, "rm", os.path.join(media, "img_0.png"))
    as_uid(USER, "ln", "-s", "img_1.png", os.path.join(media, "img_0.png"))
    r = import_as_user(team, root)
    out = r.stdout + r.stderr
    assert r.status == 0, out
    assert "Runs: 2/2 succeeded" in out, out


# -- the export's folders in a shared output folder ---------------------------

@pytest.mark.parametrize("made", ["OUT/P", "OUT/P/<run>"])
def test_the_export_never_writes_into_another_users_folder(team, made):
    out = os.path.join(team.shared, "out")
    as_uid(USER, "mkdir", "-m", team_mode(team), out)
    theirs = os.path.join(out, "P")
    if made == "OUT/P/<run>":
        as_uid(USER, "mkdir", "-m", team_mode(team), theirs)
        theirs = os.path.join(theirs, "run-0000")
    as_uid(PLANTER, "mkdir", "-m", "777", theirs)
    with FakeWandb(key=WANDB_KEY) as fake:
        fake.add_runs("E", "P", 1)
        fake.set_history("E", "P", "run-0000", [b"PAR1-theirs-to-read"])
        r = run_as_user(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url,
                         "--api-key", WANDB_KEY, "--output", out, "--execute"], team.home, timeout=BOUND)
    # The run fails, counted among the export's errors.
    assert refused_line(theirs, PLANTER) in r.stdout + r.stderr, r.stdout + r.stderr
    assert "Completed: 0" in r.stdout, r.stdout + r.stderr
    assert os.listdir(theirs) == [], "the export was written into another user's folder"


def test_the_export_writes_into_the_users_own_folders_in_a_shared_output_folder(team):
    out = os.path.join(team.shared, "out")
    as_uid(USER, "mkdir", "-m", team_mode(team), out)
    as_uid(USER, "mkdir", "-m", team_mode(team), os.path.join(out, "P"))
    with FakeWandb(key=WANDB_KEY) as fake:
        fake.add_runs("E", "P", 1)
        fake.set_history("E", "P", "run-0000", [b"PAR1-mine"])
        r = run_as_user(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url,
                         "--api-key", WANDB_KEY, "--output", out, "--execute"], team.home, timeout=BOUND)
    assert r.status == 0, r.stdout + r.stderr
    with open(os.path.join(out, "P", "run-0000", "history_0.parquet"), "rb") as f:
        assert f.read() == b"PAR1-mine"


# -- links after the first ----------------------------------------------------

def link_as(owner, target, at):
    if owner == 0:
        os.symlink(target, at)
    else:
        as_uid(owner, "ln", "-s", target, at)


# Who owns the `run-*` link in the shared run-data folder, and whether the
# folder its target runs through is the user's own link or one the planter
# swapped in, leading to a private run of the user's that this sync was
# never to touch.
LINKS = [
    ("the user's link, own links on the way", USER, False),
    ("root's link, own links on the way", 0, False),
    ("the user's link through a swapped folder", USER, True),
    ("root's link through a swapped folder", 0, True),
]


@pytest.mark.parametrize("case,link_owner,swapped", LINKS, ids=[c[0] for c in LINKS])
def test_a_link_that_counts_is_followed_only_through_links_that_count(team, case, link_owner, swapped):
    run_id = "bbbb0001"
    name = "run-20260101_000000-" + run_id
    elsewhere = os.path.join(team.home, "private" if swapped else "elsewhere")
    as_uid(USER, "mkdir", elsewhere)
    run = user_run(team, elsewhere, value=999.0 if swapped else 0.5, run_id=run_id)
    way = os.path.join(team.shared, "way")
    link_as(PLANTER if swapped else USER, elsewhere, way)
    link_as(link_owner, os.path.join(way, name), os.path.join(team.shared, name))
    log = os.path.join(run, "run-%s.velmora" % run_id)
    size = os.path.getsize(log)
    with FakeIngest() as fake:
        r = run_as_user(["sync", "--all"], team.home, env=sync_env(fake, VELMORA_RUN_DATA_DIR=team.shared),
                        timeout=BOUND)
        bodies = b"".join(q.body for q in fake.requests)
    assert r.status == 0, r.stdout + r.stderr
    if swapped:
        assert "Skipping " + refused_line(way, PLANTER) in r.stderr, r.stderr
        assert "Synced 0 run(s), skipped 1, failed 0" in r.stderr, r.stderr
        assert b"999" not in bodies, "the run behind another user's link was sent"
        assert os.path.getsize(log) == size
    else:
        assert "Synced 1 run(s), skipped 0, failed 0" in r.stderr, r.stderr
        assert run_id.encode() in bodies


# -- a file written or locked with a second name ------------------------------

# The name in the run folder that gets a second link to a file of the user's
# elsewhere: the sync lock, the metadata the sync rewrites and the pending
# finish it removes (the other name holds the same bytes, as a backup made
# by `ln` would).
# The lock and the metadata stop the sync; the pending finish, removed
# once the run is stopped, is left alone with the line in the log.
SECOND_LINKS = [(".velmora-sync.lock", True), ("files/velmora-metadata.json", True),
                (".velmora-pending-finish.json", False)]


@pytest.mark.parametrize("name,stops", SECOND_LINKS, ids=[n for n, _ in SECOND_LINKS])
def test_a_file_with_a_second_link_is_refused_and_the_other_name_kept(team, name, stops):
    run = user_run(team, team.home)
    at = os.path.join(run, name)
    other = os.path.join(team.home, "private")
    if os.path.exists(at):
        as_uid(USER, "cp", at, other)
        as_uid(USER, "rm", at)
    else:
        as_uid(USER, "sh", "-c", "echo private > " + other)
    as_uid(USER, "chmod", "600", other)
    as_uid(USER, "ln", other, at)
    with open(other, "rb") as f:
        before = f.read()
    with FakeIngest() as fake:
        r = run_as_user(["sync", run], team.home, env=sync_env(fake), timeout=BOUND)
    assert "%s: it has 2 links" % at in r.stdout + r.stderr, r.stdout + r.stderr
    if stops:
        assert r.status != 0, r.stdout + r.stderr
    with open(other, "rb") as f:
        assert f.read() == before
    assert os.stat(other).st_nlink == 2


# -- what the user and root own works as before --------------------------------

def roots_run(team, run_id):
    """A dead run of root's in the team folder, for anyone to write in."""
    run = os.path.join(team.shared, "run-20260101_000000-" + run_id)
    shutil.copytree(staged_run(team, "roots", 0.25, run_id), run)
    for d, _, files in os.walk(run):
        for e in [d] + [os.path.join(d, f) for f in files]:
            os.chmod(e, 0o777 if os.path.isdir(e) else 0o666)
    return run


NOBODY = 65534  # the overflow uid, as a user of its own outside a namespace


def unshared(cmd):
    """`cmd` inside a user namespace of the user's own, where root is the
    user and every user it does not map shows as the overflow uid."""
    return ["unshare", "-r", *cmd]


# Who plants a forged run (a point of 999) of the user's run id in the team
# folder, and whether velmora runs inside a user namespace. The overflow uid
# is an ordinary other user: `nobody` outside, and inside a namespace every
# user it does not map, root among them.
OVERFLOW_PLANTERS = [
    ("nobody, outside a namespace", NOBODY, False),
    ("another user, inside a namespace", PLANTER, True),
    ("root, inside a namespace", 0, True),
]


@pytest.mark.parametrize("case,planter,inside", OVERFLOW_PLANTERS, ids=[c[0] for c in OVERFLOW_PLANTERS])
def test_a_run_of_the_overflow_uid_is_skipped_and_named(team, case, planter, inside):
    if inside and as_uid(USER, *unshared(["true"]), check=False).returncode != 0:
        pytest.skip("unprivileged user namespaces are not available")
    run_id = "dddd0001"
    staged = staged_run(team, "overflow", 999.0, run_id)
    run = os.path.join(team.shared, os.path.basename(staged))
    if planter == 0:
        shutil.copytree(staged, run)
    else:
        as_uid(planter, "cp", "-r", staged, run)
    with FakeIngest() as fake:
        cmd = [vp.VELMORA_BIN, "sync", "--all"]
        p = subprocess.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % TEAM, "--clear-groups",
                            *(unshared(cmd) if inside else cmd)],
                           env=vp.clean_env(team.home, sync_env(fake, VELMORA_RUN_DATA_DIR=team.shared)),
                           stdin=subprocess.DEVNULL, capture_output=True, cwd=team.home, timeout=scaled(BOUND))
        bodies = b"".join(q.body for q in fake.requests)
    err = p.stderr.decode(errors="replace")
    assert p.returncode == 0, err
    assert "Skipping " + refused_line(run, NOBODY) in err, err
    assert "Synced 0 run(s), skipped 1, failed 0" in err, err
    assert b"999" not in bodies and run_id.encode() not in bodies


# Whose run the user syncs in the team folder: the user's own, every folder
# of it as writable as the team folder, or root's.
KEPT_RUNS = [
    ("the user's", lambda team: user_run(team, team.shared, shared=True), b"aaaa0001"),
    ("root's", lambda team: roots_run(team, "eeee0001"), b"eeee0001"),
]


@pytest.mark.parametrize("whose,make,run_id", KEPT_RUNS, ids=[k[0] for k in KEPT_RUNS])
def test_the_user_syncs_a_run_of_the_users_or_roots_in_a_shared_folder(team, whose, make, run_id):
    run = make(team)
    with FakeIngest() as fake:
        r = run_as_user(["sync", run], team.home, env=sync_env(fake), timeout=BOUND)
        bodies = b"".join(q.body for q in fake.requests)
    assert r.status == 0, r.stdout + r.stderr
    assert run_id in bodies


def test_a_colleagues_export_only_they_can_write_is_read_as_before(team):
    staged = make_export(os.path.join(team.staging, "export"), [RUNS[0]])
    root = os.path.join(team.shared, "colleague")
    as_uid(PLANTER, "cp", "-r", staged, root)
    as_uid(PLANTER, "chmod", "-R", "go-w", root)
    with FakeIngest() as ingest:
        r = run_as_user(["import", "wandb", root, "--api-key", "k", "--dry-run"], team.home,
                        env={"VELMORA_HOST": ingest.url}, timeout=BOUND)
    out = r.stdout + r.stderr
    assert r.status == 0, out
    assert "owned by another user" not in out, out
    assert "Found 1 runs across 1 projects" in r.stdout, out
