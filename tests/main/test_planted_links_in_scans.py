"""Links that another user plants in a folder a scan lists (`sync --all`'s
run-data folder, `import wandb`'s export folder) are never followed: the
scan names each and leaves it, and the private run it leads to keeps every
byte and sends nothing. The user's own link to a run folder elsewhere (runs
moved to another disk and linked back) is followed as before. A file of a
run folder swapped for a link out of it while the upload waits is never
read.

The planting folders are writable by everyone and have no sticky bit, so
the kernel's protected_symlinks never stops a link on velmora's behalf:
what is checked is velmora's own rule."""
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from waiting import scaled, wait_for

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "sync"))
sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "import_wandb"))
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402
from test_import_wandb import RUNS, make_export, png  # noqa: E402

BOUND = 60  # seconds, scaled
SECRET = "VICTIM-PRIVATE-TOKEN-5d1e"


@pytest.fixture
def shared():
    """A folder anyone may write in, without the sticky bit, that every user
    can reach (pytest's own folders are private to their owner)."""
    folder = tempfile.mkdtemp(prefix="velmora-shared-", dir="/tmp")
    os.chmod(folder, 0o777)
    try:
        yield folder
    finally:
        shutil.rmtree(folder)


def writable_by_all(*folders):
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o777)


def plant_as(user, target, link):
    """A symbolic link at `link` to `target`, made and owned by `user`."""
    subprocess.run(["runuser", "-u", user, "--", "ln", "-s", target, link], check=True, capture_output=True)
    assert os.lstat(link).st_uid == pwd.getpwnam(user).pw_uid


def private_folder(tmp_path):
    """A folder only its owner may enter: where the victim's runs live."""
    folder = str(tmp_path / "private")
    os.makedirs(folder, mode=0o700)
    return folder


def tree(root):
    """Every file and folder below `root`, with its mode and bytes."""
    found = {}
    for d, dirs, files in os.walk(root):
        for entry in dirs + files:
            path = os.path.join(d, entry)
            data = open(path, "rb").read() if entry in files else None
            found[os.path.relpath(path, root)] = (os.lstat(path).st_mode, data)
    return found


def skipped_line(link, user):
    return "Skipping %s: it is a symbolic link of another user (uid %d)" % (link, pwd.getpwnam(user).pw_uid)


def sent(fake):
    return [q.body for q in fake.requests] + [u.data for u in fake.uploads.values()]


# -- sync --all ---------------------------------------------------------------

def test_sync_all_follows_the_users_own_link_and_leaves_another_users(tmp_path, shared, other_user):
    private_folder(tmp_path)
    victim = dead_run_dir(tmp_path / "private", [init(["loss"]), m(1, 1000.0, [0.5])],
                          name="run-20260101_000000-feed0001", run_id="feed0001")
    victim.write("files/output.log", SECRET + "\n")
    before = tree(victim.path)
    # The user's own run, moved to another disk and linked back.
    own = dead_run_dir(tmp_path / "disk", [init(["loss"]), m(1, 1000.0, [0.5])])
    own.write("files/output.log", "epoch 1\n")
    os.symlink(own.path, os.path.join(shared, os.path.basename(own.path)))
    planted = os.path.join(shared, os.path.basename(victim.path))
    plant_as(other_user, victim.path, planted)

    with FakeIngest() as fake:
        r = vp.run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path), timeout=BOUND,
                   env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url, "VELMORA_RUN_DATA_DIR": shared})
        bodies = sent(fake)
    assert r.status == 0, r.stdout + r.stderr
    assert skipped_line(planted, other_user) in r.stderr, r.stderr
    assert "Synced 1 run(s), skipped 1, failed 0" in r.stderr, r.stderr
    assert tree(victim.path) == before, "the private run changed"
    assert not any(b"feed0001" in body or SECRET.encode() in body for body in bodies)
    assert "sync_completed_at_ms" in own.read_metadata()
    assert b"epoch 1\n" in bodies


# -- import wandb --------------------------------------------------------------

def private_export(tmp_path):
    """A private export of one run whose config holds a secret."""
    root = os.path.join(private_folder(tmp_path), "export")
    make_export(root, [("vproj", "v1", "ent", "node-v1", ["history_0.parquet"], False)])
    manifest = os.path.join(root, "vproj", "v1", "run.json")
    with open(manifest) as f:
        doc = json.load(f)
    doc["config"] = {"token": {"value": SECRET}}
    with open(manifest, "w") as f:
        json.dump(doc, f)
    return root


# Where another user plants a link in the shared export: a project, a run
# folder of a project, a run's run.json (beside a history part of its own).
PLANTS = ["<project>", "<project>/<run>", "run.json"]


@pytest.mark.parametrize("plant", PLANTS)
def test_import_follows_the_users_own_link_and_leaves_another_users(tmp_path, shared, other_user, plant):
    victim_root = private_export(tmp_path)
    before = tree(victim_root)
    root = os.path.join(shared, "export")
    make_export(root, [RUNS[0]])
    # The user's own run folder on another disk, linked back into the project.
    disk = make_export(str(tmp_path / "disk"), [RUNS[1]])
    os.symlink(os.path.join(disk, "alpha", "a2"), os.path.join(root, "alpha", "a2"))
    writable_by_all(root, os.path.join(root, "alpha"))
    victim_run = os.path.join(victim_root, "vproj", "v1")
    if plant == "<project>":
        planted = os.path.join(root, "vproj")
        plant_as(other_user, os.path.join(victim_root, "vproj"), planted)
    elif plant == "<project>/<run>":
        planted = os.path.join(root, "alpha", "v1")
        plant_as(other_user, victim_run, planted)
    else:
        run_dir = os.path.join(root, "alpha", "v1")
        writable_by_all(run_dir)
        shutil.copy(os.path.join(victim_run, "history_0.parquet"), run_dir)
        planted = os.path.join(run_dir, "run.json")
        plant_as(other_user, os.path.join(victim_run, "run.json"), planted)

    with FakeIngest() as fake:
        r = vp.run(["import", "wandb", root, "--api-key", "k"], home=str(tmp_path),
                   env={"VELMORA_HOST": fake.url}, timeout=BOUND)
        bodies = sent(fake)
        inits = [q.json for q in fake.requests_to("/ingest/init")]
    assert r.status == 0, r.stdout + r.stderr
    assert skipped_line(planted, other_user) in r.stderr, r.stderr
    assert "  Runs: 2/2 succeeded, 0 failed" in r.stdout, r.stdout
    assert tree(victim_root) == before, "the private export changed"
    assert not any(SECRET.encode() in body for body in bodies)
    assert sorted(i["name"] for i in inits) == ["Run a1", "Run a2"], inits


# -- a file of a run folder, swapped while the upload waits -------------------

def test_a_media_file_swapped_for_a_link_out_of_its_run_folder_is_never_read(tmp_path):
    root = make_export(str(tmp_path / "export"), [RUNS[2]])
    run_dir = os.path.join(root, "beta", "b1")
    image = os.path.join(run_dir, "media", "images", "img_0.png")
    victim = os.path.join(private_folder(tmp_path), "photo.png")
    with open(victim, "wb") as f:
        f.write(png(64, 64) + SECRET.encode())
    with FakeIngest() as fake:
        # The media go up after the run's snapshot: held there, the scan and
        # the media list are long done when the file is swapped.
        fake.script("/ingest/snapshot", {"hold": True, "gate": "swap"})
        proc = vp.spawn(["import", "wandb", root, "--api-key", "k"], str(tmp_path), env={"VELMORA_HOST": fake.url},
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_for(lambda: fake.held, BOUND, "the snapshot held")
            os.remove(image)
            os.symlink(victim, image)
            fake.open_gate("swap")
            out, err = proc.communicate(timeout=scaled(BOUND))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        bodies = sent(fake)
    output = out.decode() + err.decode()
    assert not any(SECRET.encode() in body for body in bodies), "the outside file went up"
    assert "[media] Failed to read %s: it leads outside %s" % (image, run_dir) in output, output
    assert proc.returncode != 0, output
    with open(victim, "rb") as f:
        assert f.read() == png(64, 64) + SECRET.encode()
