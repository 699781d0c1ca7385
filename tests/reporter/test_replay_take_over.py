"""A reporter that finds the histogram replay a stopped `sync` committed
posts it in the background: the training's SDK connects and its rows are
logged at once, while the service still keeps the replay's first batch
back. Only the run's registration (and so init.status) waits for the
replay's outcome; a refused replay is left for a sync, and a signal during
the replay ends the reporter as at any other moment, the replay kept."""
import collections
import os
import signal

import pytest

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import logged, registered, run_file, start, wait_for
from test_sync_handover import (QUIET, finish, histogram_steps, killed, log_rows, reporter_with_rows,
                                scalar_steps, stopped_sync, sync)

COMMITTED = ".velmora-pending-histograms-committed.json"
PENDING_FINISH = ".velmora-pending-finish.json"
GATE = "replay"

# The service's answer to the replay's first batch, kept back until the
# gate opens (or the reporter goes); the client's retries after its
# time-out wait there too.
APPLIED = {"hold": True, "gate": GATE}
REFUSED = {"status": 400, "body": "refused", "gate": GATE}
RETRIES = [{"gate": GATE}] * 5


def committed_replay(home, fake):
    """A run whose sync was killed with its first histogram batch applied
    and unanswered: its replay is committed, its log still full."""
    run = killed(reporter_with_rows(home, fake, range(100), histograms=range(0, 100, 10)))
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1)
    assert os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert histogram_steps(fake) == collections.Counter(range(0, 100, 10))
    # The earlier reporter's answer must not pass for this one's.
    os.remove(os.path.join(run.run_dir, "init.status"))
    return run


def reporter_during_the_replay(home, fake, answer):
    """A reporter started while the service keeps `answer` to the replay's
    first batch back; its SDK connects, and logs rows, before the answer."""
    batches = len(fake.requests_to("/ingest/batch"))
    inits = len(fake.requests_to("/ingest/init"))
    fake.script("/ingest/batch", answer, *RETRIES)
    sim = start(home, fake, QUIET, connect=False)
    try:
        sim.connect()  # or fails after its time-out
    except Exception:
        sim.kill()
        sim.wait()
        raise
    wait_for(lambda: len(fake.requests_to("/ingest/batch")) > batches, what="the replay's first batch posted")
    sim.init(project="p", name="n", metric_names=["loss"])
    log_rows(sim, range(100, 120), histograms=[100])
    # Logged while the batch is still out; the run is not registered yet.
    assert len(fake.requests_to("/ingest/init")) == inits
    assert not os.path.exists(run_file(sim, "init.status"))
    assert os.path.exists(run_file(sim, COMMITTED))
    return sim


@pytest.mark.parametrize("answer, taken_over", [(APPLIED, True), (REFUSED, False)], ids=["applied", "refused"])
def test_the_training_logs_while_the_replay_is_out(home, fake, answer, taken_over):
    run = committed_replay(home, fake)
    sim = reporter_during_the_replay(home, fake, answer)

    fake.open_gate(GATE)
    registered(sim)  # after the replay's outcome, whichever it is
    assert os.path.exists(run_file(sim, COMMITTED)) != taken_over
    finish(sim)
    assert scalar_steps(fake) == collections.Counter(range(120))
    if not taken_over:
        assert logged(sim, "could not be sent (")
        sync(home, fake, run.run_dir)
        assert not os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert histogram_steps(fake) == collections.Counter([*range(0, 100, 10), 100])
    assert scalar_steps(fake) == collections.Counter(range(120))


@pytest.mark.parametrize("ending, line", [("SIGTERM", "Received SIGTERM, shutting down gracefully..."),
                                          ("SIGINT", "Received Ctrl+C, shutting down gracefully...")])
def test_a_signal_during_the_replay_ends_the_reporter_as_always(home, fake, ending, line):
    run = committed_replay(home, fake)
    sim = reporter_during_the_replay(home, fake, APPLIED)

    sim.proc.send_signal(getattr(signal, ending))
    assert sim.wait() == 0, sim.stderr
    assert logged(sim, line)
    assert os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert os.path.exists(run_file(sim, PENDING_FINISH))  # the run's stop, for the sync too
    assert not os.path.exists(run_file(sim, "init.status"))
    assert scalar_steps(fake) == collections.Counter(range(100))

    fake.clear_scripts()
    sync(home, fake, run.run_dir)
    assert not os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert scalar_steps(fake) == collections.Counter(range(120))
    assert histogram_steps(fake) == collections.Counter([*range(0, 100, 10), 100])
    assert len(fake.stops) == 1
