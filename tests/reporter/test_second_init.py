"""A second init while a batch of the first run state is out: the answer to
that batch settles that batch alone, the rows of both states land once each,
online and through `sync` after a kill."""
import json
import os

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, registered, start, wait_for

ENV = {"VELMORA_REPORTER_MAX_BATCH_ROWS": "2", "VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}


def landed(fake):
    return sorted((int(r[2]), r[1], r[3]) for r in fake.datapoints)


def rows(*steps):
    return sorted((s, "loss", "%.6f" % (s / 4)) for s in steps)


def log_first_state(sim, fake):
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    sim.metrics(1, [0.25])
    sim.metrics(2, [0.5])
    wait_for(lambda: len(fake.requests_to("/ingest/batch")) == 1, what="the first batch")


def test_the_old_answer_does_not_settle_the_new_states_batch(home, fake):
    # The first state's batch answers late; the second state's first batch
    # fails once. Applying the old answer to the new state would take that
    # failed batch for confirmed and drop its rows.
    fake.script("/ingest/batch", {"delay": 1.0}, {"delay": 2.0, "status": 400})
    sim = start(home, fake, ENV)
    log_first_state(sim, fake)
    sim.init(project="p", name="n2", metric_names=["loss"])
    sim.metrics(3, [0.75])
    sim.metrics(4, [1.0])
    sim.stop()
    sim.close_socket()
    assert sim.wait() == 0, sim.debug_log()[-3000:]
    assert landed(fake) == rows(1, 2, 3, 4)
    assert not os.path.exists(os.path.join(sim.run_dir, ".velmora-inflight-batches.json"))


def test_a_kill_after_a_second_init_sends_no_row_twice(home, fake):
    # The first state's batch is applied but answered with a failure, and its
    # resend is still out at the kill; the second state logs rows behind it.
    fake.script("/ingest/batch", {"apply": True, "status": 500}, {"delay": 30.0}, {"delay": 30.0})
    sim = start(home, fake, ENV)
    log_first_state(sim, fake)
    # Seen is not applied: the kill must come after the service applied it.
    wait_for(lambda: landed(fake) == rows(1, 2), what="the first batch applied")
    sim.init(project="p", name="n2", metric_names=["loss"])
    wait_for(lambda: len(fake.requests_to("/ingest/init")) == 2, what="the second registration")
    for step in (3, 4, 5):
        sim.metrics(step, [step / 4])
    wait_for(lambda: sum(1 for r in sim.wal() if r.get("type") == "m") == 5, what="rows in the log")
    sim.kill()
    sim.wait()
    assert landed(fake) == rows(1, 2)
    with open(os.path.join(sim.run_dir, ".velmora-inflight-batches.json")) as f:
        kept = json.load(f)["batches"]
    assert [b["confirmed"] for b in kept] == [False]

    fake.clear_scripts()  # the service heals
    r = velmora_proc.run(["sync", sim.run_dir], home=home,
                         env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    assert r.status == 0, r.stdout + r.stderr
    assert landed(fake) == rows(1, 2, 3, 4, 5)
    assert os.path.getsize(sim.wal_path()) == 0
