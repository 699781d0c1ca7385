"""The import job's temporary folder in a temporary directory others may
write (no sticky bit): once made, it is held, so another user who renames it
and puts a link to a folder of theirs in its place gets nothing through the
link, neither the history segments nor the media; and what the job downloads
there is its own alone (mode 0600)."""
import contextlib
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from import_job_stack import job_history, points_of
from test_import_job import external_ids, png_bytes, run_node
from waiting import scaled, wait_for

SEGMENTS = [{"start": 0, "rows": 20, "media": [
    {"col": "img", "row": 4, "type": "image-file", "path": "media/images/cat.png", "caption": "a cat"}]}]
KEPT = b"the other user's own bytes\n"
LONG_AGO = 1_000_000_000


@pytest.fixture
def shared_tmp():
    """A temporary directory anyone may write and rename in: 0777, no sticky
    bit, under /tmp so that another user can reach it."""
    d = tempfile.mkdtemp(prefix="velmora-shared-tmp-")
    os.chmod(d, 0o777)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def job_folders(tmp):
    return [n for n in os.listdir(tmp) if n.startswith("velmora-job-")]


@contextlib.contextmanager
def held_job(stack, tmp):
    """A run of history with a media file; the job is held right after it
    made its folder (at its first event), and again at the media upload's
    presign, once the media file is downloaded and probed. Yields the
    process, the media file's bytes and the job folder's path."""
    stack.wandb.add_run("E", "P", run_node("m1", "finished", history_lines=20, fileCount=1))
    stack.wandb.set_history("E", "P", "m1", job_history(SEGMENTS))
    png = png_bytes()
    stack.wandb.add_file("E", "P", "m1", "media/images/cat.png", png)
    stack.add_job("job-1", projects=["P"], includeMedia=True)
    stack.cp.script("events", {"gate": "folder-made"})
    stack.ingest.script("POST /ingest/media/presign", {"gate": "media-staged"})
    # The usual umask, so that a download made with the default mode shows.
    umask = os.umask(0o022)
    try:
        proc = stack.spawn("job-1", TMPDIR=tmp)
    finally:
        os.umask(umask)
    try:
        wait_for(lambda: proc.poll() is not None or (stack.cp.requests_to("events") and job_folders(tmp)),
                 what="the job's folder and its first event")
        assert proc.poll() is None, proc.communicate()
        [name] = job_folders(tmp)
        yield proc, png, os.path.join(tmp, name)
    finally:
        stack.ingest.open_gate("media-staged")
        stack.cp.open_gate("folder-made")
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def staged_in(folder):
    """What the job put in its folder, beside the folder's own mark."""
    return [n for n in os.listdir(folder) if n != ".velmora-mark"]


def at_presign(stack, proc):
    wait_for(lambda: proc.poll() is not None or stack.ingest.requests_to("/ingest/media/presign"),
             what="the media upload's presign")
    assert proc.poll() is None, proc.communicate()


def finish(stack, proc, png):
    stack.ingest.open_gate("media-staged")
    out, err = proc.communicate(timeout=scaled(180))
    assert proc.returncode == 0, err.decode(errors="replace")
    run_id = external_ids(stack)["m1"]
    assert stack.run_statuses(run_id)[-1] == "completed"
    landed = sorted((r["metric"], r["step"], r["value"], r["wall_time_ms"]) for r in stack.ch.rows["datapoints_raw"])
    assert landed == sorted(points_of(SEGMENTS))
    assert [u.data for u in stack.ingest.uploads.values()] == [png]


def as_user(user, script, *args):
    subprocess.run(["runuser", "-u", user, "--", "sh", "-euc", script, "sh", *args], check=True)


def folder_state(path):
    """Names, bytes and modes in a folder, and the folder's own times: a name
    made and removed again in it still moves its modification time."""
    st = os.lstat(path)
    found = {(st.st_mode, st.st_mtime_ns)}
    for name in sorted(os.listdir(path)):
        p = os.path.join(path, name)
        found.add((name, os.lstat(p).st_mode, open(p, "rb").read()))
    return found


def test_a_job_folder_swapped_for_a_link_leads_nowhere(stack, shared_tmp, other_user):
    victim = os.path.join(shared_tmp, "theirs")
    # The other user's folder, open to anyone, as a thief would make it.
    as_user(other_user, 'mkdir -m 0777 "$1" && printf "%s" "$2" > "$1/kept" && touch -d @"$3" "$1"',
            victim, KEPT.decode(), str(LONG_AGO))
    before = folder_state(victim)
    moved = os.path.join(shared_tmp, "moved-away")
    with held_job(stack, shared_tmp) as (proc, png, made):
        as_user(other_user, 'mv "$1" "$2" && ln -s "$3" "$1"', made, moved, victim)
        stack.cp.open_gate("folder-made")

        # History read and gone, the media file downloaded and probed: all
        # of it in the job's own folder, wherever it went.
        at_presign(stack, proc)
        assert folder_state(victim) == before
        staged = staged_in(moved)
        assert len(staged) == 1 and staged[0].endswith("-media-0-cat.png"), staged
        assert open(os.path.join(moved, staged[0]), "rb").read() == png
        finish(stack, proc, png)
    assert folder_state(victim) == before
    # Emptied where it went; the name the other user put there is theirs.
    assert os.listdir(moved) == []
    assert os.path.islink(made)


def test_what_the_job_downloads_is_its_own_alone(stack, shared_tmp):
    with held_job(stack, shared_tmp) as (proc, png, folder):
        stack.cp.open_gate("folder-made")
        at_presign(stack, proc)
        [staged] = staged_in(folder)
        assert stat.S_IMODE(os.stat(os.path.join(folder, staged)).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
        finish(stack, proc, png)
    assert job_folders(shared_tmp) == []
