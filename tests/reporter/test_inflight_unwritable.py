"""A batch is posted only once its in-flight entry is on disk: while the
in-flight batch file cannot be written (a folder in its place), the reporter
posts no batch, names the file in its log and tries again; once it can
write it, the rows go, each once."""
import os

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import registered, start, wait_for

INFLIGHT = ".velmora-inflight-batches.json"


def test_no_batch_is_posted_while_its_inflight_entry_cannot_be_written(home, fake):
    run_dir = os.path.join(home, "run")
    blocked = os.path.join(run_dir, INFLIGHT)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=["a"])
    registered(sim)
    # Planted once the reporter has read what an earlier one left (a folder
    # found there at its start would be set aside), before any row exists.
    os.makedirs(blocked)
    for step in range(1, 4):
        sim.metrics(step, [float(step)])
    wait_for(lambda: sum(1 for line in sim.debug_log().splitlines()
                         if "Flush failed" in line and blocked in line) >= 2,
             what="two flushes failed naming the in-flight file")
    assert fake.requests_to("/ingest/batch") == []

    os.rmdir(blocked)
    wait_for(lambda: len(fake.datapoints) == 3, timeout=60, what="the rows once the file can be written")
    sim.stop(kind="exit", payload={"code": 0})
    sim.close_socket()
    assert sim.wait(timeout=30) == 0, sim.stderr
    assert sorted(int(r[2]) for r in fake.datapoints) == [1, 2, 3]
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
