"""A committed histogram replay that cannot be taken up never blocks its run.
One that does not parse, or that is another run's, is kept aside where it is
first opened, before anything empties the log (`.unreadable-<n>`, with a
warning naming both paths), and the run goes on as without it: `sync` sends
the rest of the log and the stop, a resumed reporter starts and sends the
rows logged behind it. One whose batch limits are not four unsigned numbers
is cut with the default limits by every process, whatever its own, so that
whoever completes it sends each histogram once."""
import collections
import json
import os

import pytest

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import logged
from sdk_sim import encode, metrics_message
from test_handover_limits import limits, reporter_stopped_in_a_take_over
from test_sync_handover import (finish, histogram_steps, killed, log_rows, reporter_with_rows, scalar_steps,
                                stopped_sync, sync)

COMMITTED = ".velmora-pending-histograms-committed.json"
BEHIND = range(100, 110)  # logged behind the replay (by an offline reporter)
LATER = range(110, 120)   # logged by the resumed reporter


def committed_replay(home, fake):
    """A run whose sync was killed with its histogram batch applied and
    unanswered: the replay committed, the log emptied; then rows logged
    behind the replay, as a reporter that could not send leaves them."""
    run = killed(reporter_with_rows(home, fake, range(100), histograms=range(0, 100, 10)))
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1)
    assert os.path.exists(committed(run))
    assert os.path.getsize(run.wal_path()) == 0
    assert histogram_steps(fake) == collections.Counter(range(0, 100, 10))
    with open(run.wal_path(), "ab") as f:
        f.write(encode({"type": "init", "project": "p", "name": "n", "metric_names": ["loss"]}))
        for step in BEHIND:
            f.write(encode(metrics_message(step, [step * 0.5])))
        f.write(encode({"type": "histogram", "s": BEHIND[0], "t": 1700000000.0, "n": "weights",
                        "bin_edges": [0.0, 1.0, 2.0], "counts": [1, 1]}))
    return run


def committed(run):
    return os.path.join(run.run_dir, COMMITTED)


def rewrite(run, change):
    with open(committed(run)) as f:
        replay = json.load(f)
    # The log was emptied behind it: what it holds now is still to be sent.
    replay["wal_truncated"] = True
    text = change(replay)
    with open(committed(run), "w") as f:
        f.write(text)
    return text


def with_member(key, value):
    def change(replay):
        replay[key] = value
        return json.dumps(replay, separators=(",", ":"))
    return change


def whole(text):
    return lambda replay: text


NOT_A_REPLAY = {
    "empty": whole(""),
    "cut short": whole("{"),
    "wal_truncated not a boolean": with_member("wal_truncated", "yes"),
    "generation not a number": with_member("generation", "2"),
    "another run's": with_member("run_id", "beef0002"),
}


def kept_aside(run, text, said):
    [aside] = [n for n in os.listdir(run.run_dir) if n.startswith(COMMITTED + ".unreadable-")]
    with open(os.path.join(run.run_dir, aside)) as f:
        assert f.read() == text
    assert not os.path.exists(committed(run))
    assert "%s was kept aside because" % os.path.join(run.run_dir, aside) in said
    assert committed(run) in said
    assert "may be missing or sent again" in said


@pytest.mark.parametrize("then", ["sync", "a resumed reporter"])
@pytest.mark.parametrize("damage", NOT_A_REPLAY.values(), ids=NOT_A_REPLAY.keys())
def test_a_replay_that_is_not_the_runs_is_kept_aside_and_the_run_goes_on(home, fake, damage, then):
    run = committed_replay(home, fake)
    text = rewrite(run, damage)
    more = []
    if then == "sync":
        said = sync(home, fake, run.run_dir)
        said = said.stdout + said.stderr
        assert len(fake.stops) == 1
    else:
        sim = reporter_with_rows(home, fake, LATER)
        finish(sim)
        said = sim.debug_log()
        assert logged(sim, "kept aside")
        more = list(LATER)
        sync(home, fake, run.run_dir)  # nothing left but what a finished run leaves
    kept_aside(run, text, said)
    assert scalar_steps(fake) == collections.Counter([*range(100), *BEHIND, *more])
    assert histogram_steps(fake) == collections.Counter([*range(0, 100, 10), BEHIND[0]])
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))


BAD_LIMITS = {"a string": "10", "a negative number": -1, "members missing": {"rows": 1}}


# (who completes the replay, with which limits). The committing sync cut it
# with the default limits; completers with others of their own cut it as
# it did, so its batch applied before is dropped by its id.
COMPLETERS = [
    ("sync", limits(points=4)),
    ("a resumed reporter", limits(points=2)),
    ("a reporter, stopped, then sync", limits(points=3)),
]


@pytest.mark.parametrize("then,then_env", COMPLETERS, ids=[c[0] for c in COMPLETERS])
@pytest.mark.parametrize("bad", BAD_LIMITS.values(), ids=BAD_LIMITS.keys())
def test_limits_that_cannot_be_read_cut_the_replay_as_the_defaults_do(home, fake, bad, then, then_env):
    run = committed_replay(home, fake)
    rewrite(run, with_member("batch_limits", bad))
    more = []
    if then == "sync":
        said = sync(home, fake, run.run_dir, env=then_env)
        said = said.stdout + said.stderr
        assert len(fake.stops) == 1
    elif then == "a resumed reporter":
        sim = reporter_with_rows(home, fake, LATER, env=then_env)
        finish(sim)
        said = sim.debug_log()
        more = list(LATER)
    else:
        reporter_stopped_in_a_take_over(home, fake, then_env)
        said = sync(home, fake, run.run_dir, env=limits(points=4))
        said = said.stdout + said.stderr
    assert "are not four unsigned numbers" in said and committed(run) in said
    assert not os.path.exists(committed(run))
    assert scalar_steps(fake) == collections.Counter([*range(100), *BEHIND, *more])
    assert histogram_steps(fake) == collections.Counter([*range(0, 100, 10), BEHIND[0]])
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
