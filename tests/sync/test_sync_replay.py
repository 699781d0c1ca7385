"""`velmora sync` against the fake ingest service: a dead run's directory is
finished in order, every abort point leaves it so that the next sync
finishes the run, and nothing is ever applied twice."""
import json
import os
import subprocess

import pytest

from run_dir_fixtures import CRASHED_PID, dead_run_dir, histogram, init, m, sync
from velmora_proc import spawn
from waiting import scaled, wait_for


def dead_run(tmp_path, scalars=3, histograms=2, artifacts=True):
    records = [init(["loss", "acc"])]
    records += [m(i, 1000.0 + i, [0.5 * i, 1.0]) for i in range(1, scalars + 1)]
    records += [histogram("weights", i, 2000.0 + i) for i in range(1, histograms + 1)]
    rd = dead_run_dir(tmp_path, records, project_hint="kept")
    rd.write(".velmora-pending-snapshot.json",
             '{"run_id":"%s","current_step":1,"next_implicit_step":1,"warnings":[]}' % rd.run_id)
    rd.write(".velmora-run-config-state.json", '{"config":{"lr":0.01},"metric_definitions":null}')
    if artifacts:
        rd.write("files/output.log", "epoch 1\nepoch 2\n")
        rd.write("files/diff.patch", "--- a\n+++ b\n")
    return rd


def paths(fake):
    return [r.method + " " + (r.path if not r.path.startswith("/_upload/") else "/_upload")
            for r in fake.requests]


def test_dead_run_is_finished_in_order_and_only_once(tmp_path, fake):
    rd = dead_run(tmp_path)
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert r.stderr.endswith("Synced run %s\n" % rd.run_id)
    assert paths(fake) == [
        "POST /ingest/init",
        "POST /ingest/snapshot",          # idempotent fields only, rows still to come
        "POST /ingest/batch",             # scalar rows
        "POST /ingest/batch",             # histogram rows, after the scalars landed
        "POST /ingest/snapshot",          # the snapshot after the rows
        "POST /ingest/config",
        "POST /ingest/file/presign", "PUT /_upload", "POST /ingest/log/register",
        "POST /ingest/file/presign", "PUT /_upload", "POST /ingest/diff/register",
        "POST /ingest/stop",
    ]
    assert len(fake.datapoints) == 6 and len(fake.histograms) == 2
    assert fake.stops[0]["stop"]["payload"] == {"code": 0}
    last_snapshot = fake.requests_to("/ingest/snapshot")[-1].json
    assert last_snapshot["current_step"] == 3 and last_snapshot["warnings"] == []

    meta = rd.read_metadata()
    assert meta["project_hint"] == "kept"
    assert meta["storage_key"] == "sk-" + rd.run_id
    assert isinstance(meta["sync_completed_at_ms"], int)
    for gone in (".velmora-pending-finish.json", ".velmora-pending-snapshot.json",
                 ".velmora-run-config-state.json", ".velmora-pending-histograms-prepared.json",
                 ".velmora-pending-histograms-committed.json"):
        assert not rd.exists(gone), gone
    assert os.path.getsize(rd.wal) == 0

    fake.requests.clear()
    again = sync(tmp_path, fake, "--all")
    assert again.status == 0, again.stdout + again.stderr
    assert fake.requests == []
    assert "Synced 0 run(s), skipped 1, failed 0" in again.stderr


def test_backlog_is_cut_into_batches_within_the_limits(tmp_path, fake):
    rd = dead_run(tmp_path, scalars=5, histograms=0, artifacts=False)
    r = sync(tmp_path, fake, rd.path, env={"VELMORA_REPORTER_MAX_BATCH_ROWS": "4"})
    assert r.status == 0, r.stdout + r.stderr
    bodies = [q.json["datapoints_tsv"] for q in fake.requests_to("/ingest/batch")]
    assert [b.count("\n") for b in bodies] == [4, 4, 2]
    assert len(fake.datapoints) == 10


@pytest.mark.parametrize("endpoint,step,fails_with", [
    ("/ingest/batch", 1, "Failed to flush metrics"),
    ("/ingest/batch", 2, "Failed to repair pending histograms"),
    ("/ingest/snapshot", 2, "snapshot repair is still pending"),
    ("/ingest/stop", 1, "Failed to stop run"),
])
def test_each_abort_point_is_finished_by_the_next_sync(tmp_path, fake, endpoint, step, fails_with):
    rd = dead_run(tmp_path)
    # The service applies the request, but the answer is lost: the worst case.
    fake.script(endpoint, *([{}] * (step - 1)), {"apply": True, "status": 400})
    first = sync(tmp_path, fake, rd.path)
    assert first.status == 1
    assert fails_with in first.stdout + first.stderr
    assert "sync_completed_at_ms" not in rd.read_metadata()
    first_batches = [q.json for q in fake.requests_to("/ingest/batch")]

    second = sync(tmp_path, fake, rd.path)
    assert second.status == 0, second.stdout + second.stderr
    assert "sync_completed_at_ms" in rd.read_metadata()
    # Every row exactly once; resent rows carried the ids they had before.
    assert len(fake.datapoints) == 6 and len(fake.histograms) == 2
    ids = fake.applied_batch_ids
    assert len(ids) == len(set(ids))
    resent = [q.json for q in fake.requests_to("/ingest/batch")[len(first_batches):]]
    if endpoint == "/ingest/batch" and step == 2:
        assert [b["histograms_batch_id"] for b in resent] == [first_batches[1]["histograms_batch_id"]]
        assert fake.requests_to("/ingest/init").__len__() == 1
    assert len(fake.stops) == (2 if endpoint == "/ingest/stop" else 1)
    assert fake.stops[-1]["stop"]["kind"] == "exit"


def test_crashed_run_without_pending_finish_is_stopped_as_crashed_once(tmp_path, fake):
    rd = dead_run(tmp_path, artifacts=False)
    os.remove(rd.file(".velmora-pending-finish.json"))
    r = sync(tmp_path, fake, "--all")
    assert r.status == 0, r.stdout + r.stderr
    assert fake.stops[0]["stop"]["payload"]["status"] == "crashed"
    assert "inferring crashed because reporter pid %d is no longer alive" % CRASHED_PID in r.stdout


def test_cleanly_finished_run_is_not_stopped_again(tmp_path, fake):
    rd = dead_run(tmp_path, artifacts=False)
    os.remove(rd.file(".velmora-pending-finish.json"))
    rd.log([init(["loss", "acc"])])  # a clean finish leaves no rows behind
    rd.write(".velmora-finish-confirmed.json",
             json.dumps({"stop": {"kind": "exit", "at": 1, "payload": {"code": 0}},
                         "reporter_pid": CRASHED_PID, "confirmed_at_ms": 2}))
    r = sync(tmp_path, fake, "--all")
    assert r.status == 0, r.stdout + r.stderr
    assert fake.requests == []
    assert "Synced 0 run(s), skipped 1, failed 0" in r.stderr
    assert "sync_completed_at_ms" in rd.read_metadata()


def test_two_syncs_of_one_run_never_interleave(tmp_path, fake):
    rd = dead_run(tmp_path, artifacts=False)
    # The first sync holds the run long enough for a second one to start,
    # even on a slow build on a busy machine.
    fake.script("/ingest/init", {"delay": 6.0})  # within the client's time-out
    env = {"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url}
    first = spawn(["sync", rd.path], home=str(tmp_path), env=env,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(lambda: fake.requests_to("/ingest/init"), timeout=10, what="the first sync's init")
    second = sync(tmp_path, fake, rd.path)
    out, err = first.communicate(timeout=scaled(30))
    assert first.returncode == 0, out.decode() + err.decode()
    assert second.status == 0, second.stderr
    assert "Run directory %s is being recorded or synced by another process, skipping" % rd.path in second.stderr
    assert len(fake.requests_to("/ingest/init")) == 1
    assert len(fake.stops) == 1
