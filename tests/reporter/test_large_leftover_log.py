"""A reporter started on a log an earlier reporter left that holds more rows
than the reporter keeps in memory, with a batch the earlier one had posted
without an answer (the service had applied it): the new reporter loads only
part of the log and reads the rest back as the service catches up, sends the
unanswered batch again unchanged first, and every row lands exactly once."""
import collections
import os

import velmora_proc

from online_run import RUN_ID, fake, home, start, wait_for  # noqa: F401 (fixtures)

# Long names make the rows wide: 10,000 messages of 20 values, about 48 MB of
# rows, more than the 32 MiB the reporter buffers.
NAMES = ["train/%s/metric_%02d" % ("x" * 200, i) for i in range(20)]
STEPS = 10000


def test_a_leftover_log_longer_than_the_cap_lands_every_row_once(home, fake):
    run_dir = os.path.join(home, "run")
    fake.add_run(RUN_ID)
    first = start(home, fake, run_dir=run_dir)
    first.init(project="p", name="n", metric_names=NAMES)
    wait_for(lambda: os.path.exists(os.path.join(run_dir, "init.status")), what="registration")
    # The first batch is confirmed, the second applied but answered with
    # errors until the reporter dies.
    fake.script("/ingest/batch", 200, {"apply": True, "status": 500}, *([500] * 200))
    first.send_many([{"type": "m", "s": s, "t": 1700000000.0 + s, "v": [float(s)] * len(NAMES)}
                     for s in range(1, STEPS + 1)])
    wait_for(lambda: sum(1 for r in first.wal() if r.get("type") == "m") == STEPS, timeout=60,
             what="every message in the log")
    wait_for(lambda: len(fake.requests_to("/ingest/batch")) >= 3, what="the unanswered batch")
    first.kill()
    first.wait()
    applied_before = len(fake.datapoints)
    assert 0 < applied_before < STEPS * len(NAMES)
    assert os.path.exists(os.path.join(run_dir, ".velmora-inflight-batches.json"))
    unanswered = fake.requests_to("/ingest/batch")[1].body

    fake.clear_scripts()  # the service is healthy again
    posted_before = len(fake.requests_to("/ingest/batch"))
    second = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    second.init(project="p", name="n", metric_names=NAMES, resume="allow")
    second.metrics(STEPS + 1, [1.0] * len(NAMES))
    second.stop(kind="exit", payload={"code": 0})
    second.close_socket()
    assert second.wait(timeout=120) == 0, second.stderr
    # On a busy machine the drain can outlast the shutdown's limit: the
    # reporter then leaves the rest and its stop to `sync`, as the SDK's user
    # would run it. Either way every row lands once.
    finished_by_reporter = not os.path.exists(os.path.join(run_dir, ".velmora-pending-finish.json"))
    if not finished_by_reporter:
        r = velmora_proc.run(["sync", run_dir], home=home, env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url},
                             timeout=120)
        assert r.status == 0, r.stderr
    assert fake.requests_to("/ingest/stop")

    landed = collections.Counter((int(r[2]), r[1]) for r in fake.datapoints)
    assert len(landed) == (STEPS + 1) * len(NAMES)
    assert set(landed.values()) == {1}
    bodies = [r.body for r in fake.requests_to("/ingest/batch")]
    # The second reporter's first post is the unanswered batch, as it was.
    assert bodies[posted_before] == unanswered
    log = second.debug_log()
    assert "the rest waits in the write-ahead log" in log
    if finished_by_reporter:
        assert os.path.getsize(second.wal_path()) == 0
