"""A reporter killed after the service applied a batch, but before it had
its reply (so before the log was compacted): whoever picks the run up next
sends that batch again byte for byte, so the service drops it by its batch
id, and no row lands twice."""
import os
import time

import velmora_proc
from fake_ingest import FakeIngest
from sdk_sim import read_wal
from online_run import RUN_ID, home, start, wait_for  # noqa: F401 (fixtures)


SMALL_BATCHES = {"VELMORA_REPORTER_MAX_BATCH_ROWS": "3"}


def crash_after_applied_batch(home, fake, run_dir):
    sim = start(home, fake, SMALL_BATCHES, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=["a"])
    wait_for(lambda: os.path.exists(os.path.join(run_dir, "init.status")), what="registration")
    # Applied, but answered with an error: the reporter dies while its
    # request policy waits to try again.
    fake.script("/ingest/batch", {"apply": True, "status": 500}, 500, 500, 500)
    sim.send_many([{"type": "m", "s": s, "t": 1700000000.0 + s, "v": [float(s)]} for s in (1, 2, 3)])
    wait_for(lambda: len(fake.datapoints) == 3, what="applied batch")
    sim.metrics(4, [4.0])
    sim.metrics(5, [5.0])
    # The kill comes once both rows are in the log, however slow the machine.
    wait_for(lambda: {4, 5} <= {r.get("s") for r in read_wal(sim.wal_path(), allow_torn_tail=True)
                               if r["type"] == "m"}, what="rows 4 and 5 logged")
    assert os.path.exists(os.path.join(run_dir, ".velmora-inflight-batches.json"))
    sim.kill()
    sim.wait(timeout=10)
    return fake.requests_to("/ingest/batch")[0].body


def test_next_reporter_resends_the_applied_batch_and_sends_the_rest_once(home):
    run_dir = os.path.join(home, "run")
    with FakeIngest() as fake:
        first_body = crash_after_applied_batch(home, fake, run_dir)
        fake.clear_scripts()
        sim = start(home, fake, {**SMALL_BATCHES, "VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
        sim.init(project="p", name="n", metric_names=["a"], resume="allow")
        sim.metrics(6, [6.0])
        wait_for(lambda: len(fake.datapoints) >= 6, timeout=20, what="rows of both reporters")
        time.sleep(1.5)
        assert sorted(int(r[2]) for r in fake.datapoints) == [1, 2, 3, 4, 5, 6]
        bodies = [r.body for r in fake.requests_to("/ingest/batch")]
        assert bodies[1] == first_body  # resent unchanged, dropped by its id
        sim.kill()
        sim.wait(timeout=10)


def test_sync_resends_the_applied_batch_and_sends_the_rest_once(home):
    run_dir = os.path.join(home, "run")
    with FakeIngest() as fake:
        first_body = crash_after_applied_batch(home, fake, run_dir)
        fake.clear_scripts()
        r = velmora_proc.run(["sync", run_dir], home=home, env={"VELMORA_HOST": fake.url,
                                                                 "VELMORA_API_KEY": "k"})
        assert r.status == 0, r.stdout + r.stderr
        assert sorted(int(row[2]) for row in fake.datapoints) == [1, 2, 3, 4, 5]
        bodies = [req.body for req in fake.requests_to("/ingest/batch")]
        assert first_body in bodies[1:]
