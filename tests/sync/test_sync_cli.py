"""`velmora sync` end to end, on run directories built in the test: the
cases that need no ingest service."""
import json
import os
import subprocess
import sys
import time

from run_dir_fixtures import RunDir, init, m
from velmora_proc import run

NO_DIR = ("No .velmora/ directory found. Run from a directory containing .velmora/ "
          "or set VELMORA_RUN_DATA_DIR.")
KEY = {"VELMORA_API_KEY": "k", "VELMORA_HOST": "http://127.0.0.1:9"}


def test_usage_without_path_or_all(tmp_path):
    r = run(["sync"], home=str(tmp_path))
    assert r.status == 1
    assert r.stderr == "Usage: velmora sync <PATH> or velmora sync --all\n"


def test_all_without_run_data_folder(tmp_path):
    r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path))
    assert r.status == 1
    assert r.stderr == 'Error: "%s"\n' % NO_DIR


def test_all_with_run_data_folder_set_to_one_that_does_not_exist(tmp_path):
    # The search still runs, and its failure names the folder the user set.
    missing = tmp_path / "missing"
    r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path), env={"VELMORA_RUN_DATA_DIR": str(missing)})
    assert r.status == 1
    assert r.stderr == ('Error: "No .velmora/ directory found. VELMORA_RUN_DATA_DIR names %s, '
                        'which does not exist."\n' % missing)
    (tmp_path / ".velmora").mkdir()
    r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path), env={"VELMORA_RUN_DATA_DIR": str(missing)})
    assert r.status == 0, r.stderr


def test_live_reporter_is_skipped(tmp_path):
    data = tmp_path / ".velmora"
    rd = RunDir(str(data))
    # A process whose command line is that of this run's reporter.
    proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)",
                             "reporter", "--run-id", rd.run_id])
    try:
        time.sleep(0.3)
        rd.metadata(reporter_pid=proc.pid)
        rd.log([init(["loss"]), m(1, 1.0, [0.5])])
        r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path), env=KEY)
    finally:
        proc.kill()
        proc.wait()
    assert r.status == 0, r.stderr
    assert "Run %s is still active (reporter pid %d), skipping\n" % (rd.run_id, proc.pid) in r.stderr
    assert "Synced 0 run(s), skipped 1, failed 0\n" in r.stderr
    assert "Scanning %s" % data in r.stdout
    assert not rd.exists(".velmora-pending-finish.json")
    assert "sync_completed_at_ms" not in rd.read_metadata()


def test_already_synced_run_needs_nothing(tmp_path):
    rd = RunDir(str(tmp_path / ".velmora"))
    rd.metadata(sync_completed_at_ms=None)
    r = run(["sync", rd.path], home=str(tmp_path))
    assert r.status == 0, r.stderr
    assert "Run %s was already synced, skipping" % rd.run_id in r.stdout


def test_failed_run_fails_the_scan(tmp_path):
    data = tmp_path / ".velmora"
    bad = RunDir(str(data), name="run-bad", run_id="badbad00")
    bad.metadata()  # no reporter pid and no pending finish
    done = RunDir(str(data), name="run-done", run_id="d0d0d0d0")
    done.metadata(sync_completed_at_ms=1)
    os.makedirs(str(data / "run-nometadata"))
    r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path), env=KEY)
    assert r.status == 1
    assert "Failed to sync run-bad: Missing pending finish state for orphaned run badbad00 at" in r.stdout
    assert "Synced 0 run(s), skipped 1, failed 1\n" in r.stderr
    assert r.stderr.endswith('Error: "Failed to sync 1 run(s)"\n')


def test_run_data_dir_from_environment(tmp_path):
    data = tmp_path / "elsewhere"
    data.mkdir()
    r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path),
            env={"VELMORA_RUN_DATA_DIR": str(data)})
    assert r.status == 0, r.stderr
    assert r.stderr == "Synced 0 run(s), skipped 0, failed 0\n"


def test_path_wins_over_all_and_prints_no_summary(tmp_path):
    rd = RunDir(str(tmp_path / ".velmora"))
    rd.metadata(sync_completed_at_ms=5)
    r = run(["sync", rd.path, "--all"], home=str(tmp_path), cwd=str(tmp_path))
    assert r.status == 0, r.stderr
    assert "Scanning" not in r.stdout
    assert "run(s)" not in r.stderr


def test_busy_run_with_a_hostile_folder_name_is_named_escaped(tmp_path):
    import fcntl
    # A folder name in a shared run folder is anyone's text: a clipboard
    # write, a carriage return, a C1 control and a right-to-left override.
    name = "run-\x1b]52;c;eA==\x07\r\u009b2J\u202eevil"
    rd = RunDir(str(tmp_path / ".velmora"), name=name, run_id="abcd1234")
    rd.metadata()
    with open(rd.file(".velmora-sync.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # another sync holds the run
        r = run(["sync", "--all"], home=str(tmp_path), cwd=str(tmp_path), env=KEY)
    assert r.status == 0, r.stderr
    shown = os.path.join(str(tmp_path), ".velmora", "run-\\x1b]52;c;eA==\\x07\\r\\x9b2J\\u{202e}evil")
    assert "Run directory %s is being recorded or synced by another process, skipping\n" % shown in r.stderr, r.stderr
    assert not [c for c in r.stderr if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) < 0xa0 or c == "\u202e"]
