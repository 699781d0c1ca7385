"""`export wandb` stopped halfway: SIGKILL then a rerun gives the folder of
an uninterrupted export without fetching finished work again; Ctrl-C lets
running runs finish and skips the rest; a second Ctrl-C ends at once."""
import os
import signal
import subprocess

import velmora_proc
from conftest import export_args, run_export, spawn_export, sqlite, tree
from waiting import wait_for

RUNS = 6


def make_project(fake):
    fake.add_runs("E", "P", RUNS)
    for i in range(RUNS):
        run = "run-%04d" % i
        fake.set_history("E", "P", run, [os.urandom(3000 + i), os.urandom(2000)])
        fake.add_file("E", "P", run, "wandb-metadata.json", b'{"host": "h%d"}' % i)
        # Listed in byte order, as a resumed run lists what is on disk.
        fake.add_file("E", "P", run, "media/audio/a.wav", os.urandom(1500))
        fake.add_file("E", "P", run, "media/images/b.png", os.urandom(1500))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def phases(db):
    if not os.path.exists(db):
        return {}
    try:
        # Rows are keyed "<project>/<run name>"; these tests know one project.
        return dict(sqlite(db, "select substr(wandb_run_id, instr(wandb_run_id, '/') + 1), phase from runs"))
    except subprocess.CalledProcessError:
        return {}


def test_sigkill_midway_then_rerun_equals_an_uninterrupted_export(fake, home):
    make_project(fake)
    r = run_export(fake, home, "--execute", "--include-media", "--output", "whole", "--concurrency", "2")
    assert r.status == 0, r.stderr
    whole = tree(os.path.join(home, "whole"))

    fake.slow(delay=0.2, pause=0.2)
    db = os.path.join(home, "cut", ".velmora-export-checkpoint.db")
    p = spawn_export(fake, home, "--execute", "--include-media", "--output", "cut", "--concurrency", "2")
    try:
        # Killed once some run is finished and another is part-way.
        wait_for(lambda: "finished" in phases(db).values() and
                 any(v != "finished" for v in phases(db).values()))
    finally:
        p.kill()
        p.communicate()
    before = phases(db)
    assert 0 < list(before.values()).count("finished") < RUNS

    fake.slow()
    fake.requests.clear()
    r = run_export(fake, home, "--execute", "--include-media", "--output", "cut", "--concurrency", "2")
    assert r.status == 0, r.stderr
    assert "Checkpoint: %d runs already exported, resuming..." % list(before.values()).count("finished") in r.stdout
    assert tree(os.path.join(home, "cut")) == whole

    asked = [req.json["variables"]["runName"] for req in fake.graphql_requests("ParquetHistory")]
    listed = [req.json["variables"]["runName"] for req in fake.graphql_requests("RunFiles")]
    for run, phase in before.items():
        if phase == "finished":
            assert run not in asked + listed, run
        if phase in ("parquet", "system_meta", "media"):
            assert run not in asked, run
        if phase == "media":
            assert run not in listed, run
    fetched = [req.path for req in fake.requests_to("storage")]
    for run, phase in before.items():
        if phase != "error":
            assert not any("/%s/history/" % run in path for path in fetched), run


def test_first_ctrl_c_finishes_running_runs_and_skips_the_rest(fake, home):
    make_project(fake)
    fake.slow(delay=0.5, pause=0.5)
    p = spawn_export(fake, home, "--execute", "--include-media", "--concurrency", "2")
    try:
        wait_for(lambda: fake.requests_to("storage"))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
    finally:
        p.kill()
    out, err = out.decode(), err.decode()
    assert p.returncode == 0, err
    assert "\nCtrl-C received, finishing in-flight downloads...\n" in err
    assert out.endswith("\nExport complete:\n  Completed: 2\n  Skipped:   4 (cancelled/already done)\n"
                        "  Output:    ./wandb-export\n")
    db = os.path.join(home, "wandb-export", ".velmora-export-checkpoint.db")
    assert sorted(phases(db).items()) == [("run-0000", "finished"), ("run-0001", "finished")]
    assert sorted(os.listdir(os.path.join(home, "wandb-export", "P"))) == ["run-0000", "run-0001"]


def test_second_ctrl_c_ends_at_once_with_status_1(fake, home):
    make_project(fake)
    fake.slow(delay=5, pause=5)
    err_path = os.path.join(home, "stderr.txt")
    with open(err_path, "wb") as err_file:
        p = velmora_proc.spawn(export_args(fake, "--execute", "--concurrency", "2"), home,
                               stdout=subprocess.PIPE, stderr=err_file)
        try:
            wait_for(lambda: fake.requests_to("storage"))
            p.send_signal(signal.SIGINT)
            # Two signals sent at once may arrive as one: the second follows the notice.
            wait_for(lambda: b"Ctrl-C received" in read_bytes(err_path))
            p.send_signal(signal.SIGINT)
            out, _ = p.communicate(timeout=30)
        finally:
            p.kill()
    assert p.returncode == 1
    assert "Export complete" not in out.decode()
