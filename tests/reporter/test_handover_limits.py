"""Batch limits that differ between the process that stops with a batch out
(or in a committed histogram replay) and the one that picks the run up next:
the next one finds the batches by what was sent, not by its own limits, and
a committed replay is cut with the limits it was committed with, so every
row and histogram is stored once. The training's environment sets the
reporter's limits, the user's shell sync's."""
import collections

import pytest

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import registered, start, wait_for
from test_sync_handover import (finish, histogram_steps, killed, log_rows, reporter_with_rows, scalar_steps,
                                stopped_sync, sync)


def limits(rows=None, size=None, points=None, histogram_bytes=None):
    env = {"VELMORA_REPORTER_MAX_BATCH_ROWS": rows, "VELMORA_REPORTER_MAX_BATCH_BYTES": size,
           "VELMORA_REPORTER_MAX_HISTOGRAM_POINTS": points, "VELMORA_REPORTER_MAX_HISTOGRAM_BYTES": histogram_bytes}
    return {k: str(v) for k, v in env.items() if v is not None}


def reporter_stopped_with_a_batch_out(home, fake, steps, env):
    """A reporter killed once the service applied its first batch, which is
    held without a reply."""
    fake.script("/ingest/batch", {"hold": True})
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1", **env})
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    log_rows(sim, steps)
    wait_for(lambda: fake.held, what="the reporter's batch applied and held")
    killed(sim)
    fake.clear_scripts()
    return sim


def reporter_stopped_in_a_take_over(home, fake, env):
    """A reporter killed once the service applied the first batch of the
    committed replay it took over, held without a reply."""
    held = len(fake.held)
    fake.script("/ingest/batch", {"hold": True})
    sim = start(home, fake, env, connect=False)
    wait_for(lambda: len(fake.held) > held, what="the take-over's batch applied and held")
    killed(sim)
    fake.clear_scripts()


def next_one(home, fake, run_dir, who, env, steps):
    """The next process of the run: a sync, or a reporter that resumes it,
    logs `steps` and stops."""
    if who == "sync":
        sync(home, fake, run_dir, env=env)
        return []
    finish(reporter_with_rows(home, fake, steps, env=env, wait_logged=False))
    return list(steps)


# (stopped by, its limits, next, its limits). A sync's confirmed batches go
# as one entry whose rows are found wherever the entry ends, however long
# the batches were; the reporter's stay batch by batch.
BATCH_OUT = [
    ("sync", limits(rows=2500), "sync", limits(rows=100)),
    ("sync", limits(rows=2500), "reporter", limits(rows=100)),
    ("sync", limits(rows=100), "sync", limits(rows=3000)),
    ("sync", limits(size=100000), "reporter", limits(size=2000)),
    ("sync", limits(size=2000), "sync", limits(size=200000)),
    ("reporter", limits(rows=700), "sync", limits(rows=90)),
    ("reporter", limits(size=3000), "sync", limits(size=100000)),
]


@pytest.mark.parametrize("first,first_env,then,then_env", BATCH_OUT)
def test_a_batch_out_is_handed_on_whatever_the_next_processs_limits(home, fake, first, first_env, then, then_env):
    steps = range(5000)
    if first == "sync":
        run = killed(reporter_with_rows(home, fake, steps))
        stopped_sync(home, fake, run.run_dir, "SIGTERM", answered=1, env=first_env)
    else:
        run = reporter_stopped_with_a_batch_out(home, fake, steps, first_env)
    assert fake.datapoints  # the held batch was applied
    more = next_one(home, fake, run.run_dir, then, then_env, range(5000, 5020))
    if then == "reporter":
        sync(home, fake, run.run_dir)  # nothing left: the run was finished
    assert scalar_steps(fake) == collections.Counter([*steps, *more])
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))


# (the committing sync's limits, who takes the replay over next, with which
# limits). Nine histograms of about 70 bytes each.
COMMITTED = [
    (limits(points=4), "sync", {}),
    (limits(points=4), "reporter", {}),
    ({}, "sync", limits(points=4)),
    ({}, "reporter", limits(points=2)),
    (limits(histogram_bytes=150), "sync", {}),
    ({}, "reporter", limits(histogram_bytes=150)),
    (limits(histogram_bytes=150), "sync", limits(histogram_bytes=400, points=3)),
    # The reporter that took the replay over is stopped in it in turn.
    (limits(points=4), "reporter, stopped, then sync", limits(points=8)),
    ({}, "reporter, stopped, then sync", limits(histogram_bytes=150)),
]


@pytest.mark.parametrize("committed_env,then,then_env", COMMITTED)
def test_a_committed_histogram_replay_is_cut_as_it_was_committed(home, fake, committed_env, then, then_env):
    hists = range(0, 90, 10)
    run = killed(reporter_with_rows(home, fake, range(100), histograms=hists))
    # The scalar batch lands, the first histogram batch is out.
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1, env=committed_env)
    assert fake.histograms
    more = []
    if then == "reporter, stopped, then sync":
        reporter_stopped_in_a_take_over(home, fake, then_env)
        sync(home, fake, run.run_dir)
    else:
        more = next_one(home, fake, run.run_dir, then, then_env, range(100, 120))
    assert scalar_steps(fake) == collections.Counter([*range(100), *more])
    assert histogram_steps(fake) == collections.Counter(hists)
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
