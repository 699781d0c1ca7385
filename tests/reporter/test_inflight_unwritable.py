"""A batch is posted only once its in-flight entry is on disk: while the
in-flight batch file cannot be written (a folder in its place), the reporter
posts no batch, names the file in its log and tries again; once it can
write it, the rows go, each once. The shutdown's finish that meets such a
file tries again after a pause, says so once and ends at its limit, leaving
the rows and the stop for a sync."""
import os
import time

import velmora_proc as vp

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import registered, start, wait_for

INFLIGHT = ".velmora-inflight-batches.json"


def rows_behind_a_folder(home, fake, flush_interval):
    """A registered run whose in-flight file is a folder, with steps 1..3
    sent; the SDK and the folder's path."""
    run_dir = os.path.join(home, "run")
    blocked = os.path.join(run_dir, INFLIGHT)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": str(flush_interval)}, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=["a"])
    registered(sim)
    # Planted once the reporter has read what an earlier one left (a folder
    # found there at its start would be set aside), before any row exists.
    os.makedirs(blocked)
    for step in range(1, 4):
        sim.metrics(step, [float(step)])
    return sim, blocked


def test_no_batch_is_posted_while_its_inflight_entry_cannot_be_written(home, fake):
    sim, blocked = rows_behind_a_folder(home, fake, 1)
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


# The finish's limit (10 s) and what a reporter's end takes around it.
FINISH_LIMIT = 10


def test_a_finish_whose_inflight_entry_cannot_be_written_ends_at_its_limit(home, fake):
    # No flush before the stop: the finish is the first to meet the folder.
    sim, blocked = rows_behind_a_folder(home, fake, 3600)
    sim.stop(kind="exit", payload={"code": 0})
    began = time.monotonic()
    sim.close_socket()
    assert sim.wait_or_kill(timeout=FINISH_LIMIT + 5) == 0, sim.stderr
    assert time.monotonic() - began >= FINISH_LIMIT
    # Said once, naming the file, however often the finish tried.
    failed = [line for line in sim.debug_log().splitlines() if "Flush failed" in line]
    assert len(failed) == 1 and blocked in failed[0], failed
    assert fake.requests_to("/ingest/batch") == [] and fake.stops == []

    # The rows and the stop stay for a sync.
    os.rmdir(blocked)
    r = vp.run(["sync", sim.run_dir], home=home, env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    assert r.status == 0, r.stdout + r.stderr
    assert sorted(int(row[2]) for row in fake.datapoints) == [1, 2, 3]
    assert [s["stop"]["payload"] for s in fake.stops] == [{"code": 0}], fake.stops
