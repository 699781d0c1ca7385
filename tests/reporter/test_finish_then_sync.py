"""A run whose stop the service confirmed, then a reporter that died anyway:
`sync` must neither lose what came after the stop nor contradict the stop
the service already has."""
import json
import os
import shutil

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, read_text, registered, start, wait_for

PENDING_FINISH = ".velmora-pending-finish.json"
FINISH_RECORD = ".velmora-finish-confirmed.json"
SDK_STOP = {"kind": "exit", "payload": {"code": 0}}


def run_dir_of(home):
    return os.path.join(home, ".velmora", "run-20260101_000000-" + RUN_ID)


def sync(home, fake, run_dir):
    return velmora_proc.run(["sync", run_dir], home=home,
                            env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})


def rows(fake):
    return sorted((int(r[2]), r[1]) for r in fake.datapoints)


def confirmed_stop(sim, fake, run_dir):
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    sim.metrics(1, [0.5])
    sim.stop(kind="exit", payload={"code": 0})
    wait_for(lambda: fake.stops, what="the stop")


def test_rows_after_a_confirmed_stop_are_replayed_without_a_second_stop(home, fake):
    run_dir = run_dir_of(home)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}, run_dir=run_dir)
    confirmed_stop(sim, fake, run_dir)
    wait_for(lambda: os.path.exists(os.path.join(run_dir, FINISH_RECORD)), what="finish record")
    # The SDK goes on logging, then the reporter dies without its shutdown.
    sim.metrics(2, [0.25])
    sim.metrics(3, [0.125])
    wait_for(lambda: sum(1 for r in sim.wal() if r.get("type") == "m") == 2, what="rows in the log")
    sim.kill()
    sim.wait()
    assert rows(fake) == [(1, "loss")]

    r = sync(home, fake, run_dir)
    assert r.status == 0, r.stdout + r.stderr
    assert "Synced run %s" % RUN_ID in r.stderr
    assert "already finished" not in r.stderr
    assert rows(fake) == [(1, "loss"), (2, "loss"), (3, "loss")]
    # The stop the service confirmed stays the only one: no crash, no repeat.
    assert [{k: s["stop"][k] for k in ("kind", "payload")} for s in fake.stops] == [SDK_STOP]
    assert not os.path.exists(os.path.join(run_dir, PENDING_FINISH))
    assert os.path.getsize(sim.wal_path()) == 0
    meta = json.loads(read_text(os.path.join(run_dir, "files", "velmora-metadata.json")))
    assert "sync_completed_at_ms" in meta

    again = sync(home, fake, run_dir)
    assert again.status == 0 and len(fake.datapoints) == 3 and len(fake.stops) == 1


def test_a_confirmed_stop_that_cannot_be_recorded_is_not_restopped_as_crashed(home, fake):
    run_dir = run_dir_of(home)
    # The confirmed-finish file cannot be written: a folder stands at its name.
    blocker = os.path.join(run_dir, FINISH_RECORD)
    os.makedirs(os.path.join(blocker, "x"))
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}, run_dir=run_dir)
    confirmed_stop(sim, fake, run_dir)
    wait_for(lambda: "Failed to record the confirmed finish" in sim.debug_log(), what="the notice")
    sim.kill()
    sim.wait()
    assert "keeping the pending finish" in sim.debug_log()
    assert os.listdir(blocker) == ["x"]
    shutil.rmtree(blocker)
    pending = json.loads(read_text(os.path.join(run_dir, PENDING_FINISH)))
    assert pending["stop"]["payload"] == {"code": 0}

    r = sync(home, fake, run_dir)
    assert r.status == 0, r.stdout + r.stderr
    assert "inferring crashed" not in r.stdout
    assert {json.dumps(s["stop"]["payload"]) for s in fake.stops} == {'{"code": 0}'}
    assert rows(fake) == [(1, "loss")]
    assert not os.path.exists(os.path.join(run_dir, PENDING_FINISH))
