"""Snapshots, run warnings, config uploads and the applied-but-failed batch
of the online reporter, against the fake ingest service."""
import json
import os
import time

import pytest

import online_run
from online_run import RUN_ID, fake, home, wait_for  # noqa: F401 (fixtures)
from sdk_sim import read_json


def start(home, fake, extra_env=None):
    return online_run.start(home, fake, {"VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS": "1",
                                         **(extra_env or {})})


def pending_snapshot(sim):
    return read_json(os.path.join(sim.run_dir, ".velmora-pending-snapshot.json"))


def registered(sim):
    return os.path.exists(os.path.join(sim.run_dir, "init.status"))


def kill(sim):
    sim.kill()
    sim.wait(timeout=30)


def test_warnings_merge_travel_in_snapshots_and_stay_pending_until_confirmed(home, fake):
    sim = start(home, fake)
    sim.init(project="p", name="n", metric_names=["a"])
    wait_for(lambda: registered(sim), what="registration")
    # Every snapshot fails for a while; the same failure merges into one
    # warning, refreshed each time.
    fake.script("/ingest/snapshot", *([400] * 3))
    sim.update({"name": "renamed", "notes": "hello"})
    wait_for(lambda: len(fake.requests_to("/ingest/snapshot")) >= 3, what="failing snapshots")
    pending = wait_for(lambda: (pending_snapshot(sim) or {}).get("warnings") and pending_snapshot(sim),
                       what="pending warnings")
    assert pending["name"] == "renamed" and pending["notes"] == "hello"
    failures = [w for w in pending["warnings"] if w["message"].startswith("snapshot failed:")]
    assert len(failures) == 1 and failures[0]["level"] == "error"

    # Recovery: the next snapshot carries the run fields and the warning,
    # then the pending file goes and snapshots stop.
    wait_for(lambda: fake.snapshots, what="accepted snapshot")
    accepted = fake.snapshots[0]
    assert accepted["name"] == "renamed" and accepted["notes"] == "hello"
    assert any(w["message"].startswith("snapshot failed:") for w in accepted["warnings"])
    wait_for(lambda: pending_snapshot(sim) is None, what="pending snapshot removed")
    time.sleep(1.5)
    count = len(fake.requests_to("/ingest/snapshot"))
    time.sleep(2.5)
    assert len(fake.requests_to("/ingest/snapshot")) == count
    kill(sim)


def test_at_most_a_hundred_warnings_the_newest(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS": "3600"})
    sim.init(project="p", name="n", metric_names=["a"])
    wait_for(lambda: registered(sim), what="registration")
    # 150 frames that do not decode, each a distinct warning.
    sim.send_many([{"type": f"bogus{i}"} for i in range(150)])
    def full():
        p = pending_snapshot(sim)
        return p and len(p["warnings"]) == 100 and p["warnings"][-1]["message"].endswith("bogus149") and p
    pending = wait_for(full, what="100 warnings")
    assert pending["warnings"][0]["message"] == "parse error: unknown message type: bogus50"
    assert all(w["level"] == "warning" for w in pending["warnings"])
    kill(sim)


def test_config_of_over_a_thousand_members_goes_as_the_removal_note(home, fake):
    sim = start(home, fake)
    sim.init(project="p", name="n")
    sim.config({f"k{i}": i for i in range(1001)})
    sim.define_metric("loss", {"summary": "min"})
    def latest():
        configs = [r.json for r in fake.requests_to("/ingest/config")]
        return configs and "metric_definitions" in configs[-1] and configs[-1]
    body = wait_for(latest, what="config upload")
    assert body["config"] == "[removed: object with 1001 fields]"
    assert body["metric_definitions"] == {"loss": {"summary": "min", "step_metric": None}}
    state = json.load(open(os.path.join(sim.run_dir, ".velmora-run-config-state.json")))
    assert len(state["config"]) == 1001  # the state file keeps the config as sent
    kill(sim)


def test_batch_applied_but_failed_is_resent_unchanged_and_lands_once(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_MAX_BATCH_ROWS": "2",
                             "VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"})
    sim.init(project="p", name="n", metric_names=["a"])
    wait_for(lambda: registered(sim), what="registration")
    # The service applies the batch, then answers 400: the reporter cannot
    # tell, and must send the same bytes again.
    fake.script("/ingest/batch", {"apply": True, "status": 400})
    sim.send_many([{"type": "m", "s": s, "t": 1700000000.0 + s, "v": [float(s)]} for s in (1, 2)])
    wait_for(lambda: len(fake.requests_to("/ingest/batch")) >= 2, timeout=20, what="resend")
    first, second = [r.body for r in fake.requests_to("/ingest/batch")[:2]]
    assert first == second
    for s in (3, 4, 5):
        sim.metrics(s, [float(s)])
    wait_for(lambda: len(fake.datapoints) >= 5, timeout=20, what="all rows")
    time.sleep(0.3)
    assert sorted(int(r[2]) for r in fake.datapoints) == [1, 2, 3, 4, 5]
    kill(sim)


@pytest.mark.parametrize("mode,setup,error", [
    ("never", "exists", f'resume="never" but run {RUN_ID} already exists on server'),
    (None, "init400", "{url}/ingest/init error 400 Bad Request: nope"),
    ("allow", "bad_generation", f"resume response for {RUN_ID} has non-integer generation"),
])
def test_init_status_reports_each_failure(home, fake, mode, setup, error):
    if setup == "exists":
        fake.add_run(RUN_ID)
    elif setup == "init400":
        fake.script("/ingest/init", {"status": 400, "body": "nope"})
    elif setup == "bad_generation":
        fake.script("GET /ingest/resume", {"status": 200, "body": {"generation": "3", "storageKey": "k"}})
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"})
    extra = {"resume": mode} if mode else {}
    sim.init(project="p", name="n", **extra)
    path = os.path.join(sim.run_dir, "init.status")
    wait_for(lambda: os.path.exists(path), what="init.status")
    status = json.load(open(path))
    assert status["ok"] is False
    assert status["error"] == error.format(url=fake.url), status
    kill(sim)
