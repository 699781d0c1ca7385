"""A `sync` stopped while a batch of its run is out, whatever stops it: the
service applied the batch, but no reply reached the sync. Whoever replays
the log next (a reporter of the resumed run, or another sync) resends that
very batch under its own id and skips the rows the sync had sent, even
after rows were added to the log: every row is stored once."""
import collections
import json
import os
import shutil

import pytest

import velmora_proc
from fake_ingest import FakeIngest
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, registered, start, wait_for
from sdk_sim import read_wal
from stopped_sync import stopped_sync as stop_sync

QUIET = {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}  # rows stay in the log
KEY = "sk-" + RUN_ID


def scalar_steps(fake):
    return collections.Counter(int(row[2]) for row in fake.datapoints)


def histogram_steps(fake):
    return collections.Counter(int(row[2]) for row in fake.histograms)


def records_logged(sim, kind):
    try:
        return sum(1 for r in read_wal(sim.wal_path(), allow_torn_tail=True) if r.get("type") == kind)
    except (OSError, ValueError):
        return -1


def log_rows(sim, steps, histograms=()):
    """Logs a scalar row per step and a histogram per step of `histograms`,
    and waits until the log holds them."""
    scalars_before, histograms_before = records_logged(sim, "m"), records_logged(sim, "histogram")
    for step in steps:
        sim.metrics(step, [step * 0.5])
    for step in histograms:
        sim.histogram(step, "weights", [0.0, 1.0, 2.0], [step, 1])
    wait_for(lambda: records_logged(sim, "m") >= scalars_before + len(steps)
             and records_logged(sim, "histogram") >= histograms_before + len(histograms),
             what="rows in the log")


def reporter_with_rows(home, fake, steps, histograms=(), env=None, wait_logged=True):
    """A reporter that logs `steps`; without `wait_logged` the rows are only
    sent (a reporter with a backlog may compact the log before they are seen
    there; its stop flushes them all the same)."""
    sim = start(home, fake, {**QUIET, **(env or {})})
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    if wait_logged:
        log_rows(sim, steps, histograms)
    else:
        for step in steps:
            sim.metrics(step, [step * 0.5])
    return sim


def killed(sim):
    sim.kill()
    sim.wait()
    return sim


def sync_env(fake, env=None):
    return {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url, **(env or {})}


def sync(home, fake, run_dir, env=None):
    r = velmora_proc.run(["sync", run_dir], home=home, env=sync_env(fake, env))
    assert r.status == 0, r.stdout + r.stderr
    return r


def stopped_sync(home, fake, run_dir, ending, answered=0, env=None):
    """A sync of the run stopped by `ending` once the service has applied
    its batch after `answered` answered ones, with no reply sent."""
    stop_sync(home, fake, run_dir, ending, answered, env=sync_env(fake, env))


def finish(sim):
    sim.stop()
    sim.close_socket()
    assert sim.wait() == 0


ENDINGS = ["SIGKILL", "SIGTERM", "SIGINT"]


@pytest.mark.parametrize("after", ["the reporter stops", "the reporter is killed and sync runs again"])
@pytest.mark.parametrize("ending", ENDINGS)
def test_a_batch_a_stopped_sync_had_out_is_handed_on(home, fake, ending, after):
    run = killed(reporter_with_rows(home, fake, range(100)))
    stopped_sync(home, fake, run.run_dir, ending)
    assert scalar_steps(fake) == collections.Counter(range(100))  # applied, never answered

    sim = reporter_with_rows(home, fake, range(100, 120))
    if after == "the reporter stops":
        finish(sim)
    else:
        killed(sim)
        assert scalar_steps(fake) == collections.Counter(range(100))  # nothing sent before the kill
        sync(home, fake, sim.run_dir)
    assert scalar_steps(fake) == collections.Counter(range(120))


# The batches the sync had confirmed are kept as one entry of the file: its
# fourth batch is the one out, and the reporter's cut of the rows after the
# third differs from the sync's.
@pytest.mark.parametrize("after", ["the reporter stops", "the reporter is killed and sync runs again"])
def test_a_sync_stopped_after_confirmed_batches_hands_on_what_it_sent(home, fake, after):
    small = {"VELMORA_REPORTER_MAX_BATCH_ROWS": "30"}
    run = killed(reporter_with_rows(home, fake, range(100)))
    stopped_sync(home, fake, run.run_dir, "SIGTERM", answered=3, env=small)
    assert scalar_steps(fake) == collections.Counter(range(100))
    with open(os.path.join(run.run_dir, ".velmora-inflight-batches.json")) as f:
        entries = json.load(f)["batches"]
    assert [e["confirmed"] for e in entries] == [True, False]
    assert entries[0]["replayed"] == {"scalar_records": 90, "histogram_records": 0}

    sim = reporter_with_rows(home, fake, range(100, 120), env=small)
    if after == "the reporter stops":
        finish(sim)
    else:
        killed(sim)
        sync(home, fake, sim.run_dir, env=small)
    assert scalar_steps(fake) == collections.Counter(range(120))


def test_two_hand_overs_in_a_row(home, fake):
    run = killed(reporter_with_rows(home, fake, range(100)))
    stopped_sync(home, fake, run.run_dir, "SIGKILL")
    killed(reporter_with_rows(home, fake, range(100, 120)))
    # The second sync resends the first one's batch, then has its own out.
    stopped_sync(home, fake, run.run_dir, "SIGINT", answered=1)
    assert scalar_steps(fake) == collections.Counter(range(120))

    finish(reporter_with_rows(home, fake, range(120, 140)))
    assert scalar_steps(fake) == collections.Counter(range(140))


def test_a_sync_batch_across_a_resent_batchs_rows_is_handed_on(home, fake, tmp_path):
    run = killed(reporter_with_rows(home, fake, range(100)))
    # A reporter's batch of steps 40..59 left unconfirmed, behind rows no
    # batch carried: its body as a sync of a copy of the run cuts it.
    copy = str(tmp_path / "copy")
    shutil.copytree(run.run_dir, copy, ignore=shutil.ignore_patterns("reporter.sock"))
    with FakeIngest() as other:
        sync(home, other, copy, env={"VELMORA_REPORTER_MAX_BATCH_ROWS": "20"})
        [body] = [r.json for r in other.requests_to("/ingest/batch") if r.json["datapoints_tsv"].startswith(KEY + "\tloss\t40\t")]
    with open(os.path.join(run.run_dir, ".velmora-inflight-batches.json"), "w") as f:
        json.dump({"run_id": RUN_ID, "batches": [{"storage_key": KEY, "scalar_chunks": 20, "histogram_records": 0,
                                                  "confirmed": False, "body": body}]}, f)

    # One batch of steps 0..39 and 60..99, after the resent one.
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1)
    assert scalar_steps(fake) == collections.Counter(range(100))

    finish(reporter_with_rows(home, fake, range(100, 120)))
    assert scalar_steps(fake) == collections.Counter(range(120))


def test_a_histogram_replay_stopped_between_its_commit_and_emptying_the_log(home, fake):
    run = killed(reporter_with_rows(home, fake, range(100), histograms=range(0, 100, 10)))
    with open(run.wal_path(), "rb") as f:
        log = f.read()
    # The scalar batch lands; the first histogram batch is out when the
    # sync is killed. The log as it was before the sync emptied it is the
    # log of a sync killed between the commit and that.
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1)
    assert os.path.exists(os.path.join(run.run_dir, ".velmora-pending-histograms-committed.json"))
    with open(run.wal_path(), "r+b") as f:
        f.write(log)
    assert histogram_steps(fake) == collections.Counter(range(0, 100, 10))

    sim = reporter_with_rows(home, fake, range(100, 120), histograms=[100, 110])
    # Posted while the training logs (the init.status seen is the earlier
    # reporter's).
    wait_for(lambda: not os.path.exists(os.path.join(run.run_dir, ".velmora-pending-histograms-committed.json")),
             what="the committed replay taken over")
    finish(sim)
    assert scalar_steps(fake) == collections.Counter(range(120))
    assert histogram_steps(fake) == collections.Counter(range(0, 120, 10))


OFFLINE = {"VELMORA_MODE": "offline"}
COMMITTED = ".velmora-pending-histograms-committed.json"


# A reporter that cannot post leaves a sync's committed histogram replay for
# whoever comes next, and logs on behind it: a sync, or a reporter that can
# post, sends the committed rows and every row logged since, each once. The
# log as the stopped sync left it: emptied after the commit, or as it was
# before (a sync killed between the commit and emptying it).
@pytest.mark.parametrize("then", ["sync", "an online reporter"])
@pytest.mark.parametrize("offline_reporters", [1, 2])
@pytest.mark.parametrize("log_left", ["emptied", "as before the commit"])
def test_rows_an_offline_reporter_logs_behind_a_committed_histogram_replay(home, fake, log_left,
                                                                           offline_reporters, then):
    run = killed(reporter_with_rows(home, fake, range(100), histograms=range(0, 100, 10)))
    with open(run.wal_path(), "rb") as f:
        log = f.read()
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1)
    assert os.path.exists(os.path.join(run.run_dir, COMMITTED))
    if log_left == "as before the commit":
        with open(run.wal_path(), "r+b") as f:
            f.write(log)
    assert scalar_steps(fake) == collections.Counter(range(100))

    steps = []
    for i in range(offline_reporters):
        first = 100 + 20 * i
        finish(reporter_with_rows(home, fake, range(first, first + 20), histograms=[first], env=OFFLINE))
        steps += range(first, first + 20)
        assert os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert scalar_steps(fake) == collections.Counter(range(100))  # offline: nothing sent

    if then == "sync":
        sync(home, fake, run.run_dir)
    else:
        first = steps[-1] + 1
        finish(reporter_with_rows(home, fake, range(first, first + 20), histograms=[first]))
        steps += range(first, first + 20)
    assert not os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert scalar_steps(fake) == collections.Counter([*range(100), *steps])
    assert histogram_steps(fake) == collections.Counter([*range(0, 100, 10), *steps[::20]])


# A reporter whose service refuses the committed replay's batch still starts
# and logs: the replay stays for a sync, as an offline reporter leaves it,
# and every row and histogram arrives once.
def test_a_committed_histogram_replay_the_service_refuses_is_left_for_a_sync(home, fake):
    run = killed(reporter_with_rows(home, fake, range(100), histograms=range(0, 100, 10)))
    stopped_sync(home, fake, run.run_dir, "SIGKILL", answered=1)
    assert os.path.exists(os.path.join(run.run_dir, COMMITTED))

    fake.script("/ingest/batch", {"status": 400, "body": "refused"})
    finish(reporter_with_rows(home, fake, range(100, 120), histograms=[100]))
    assert os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert scalar_steps(fake) == collections.Counter(range(120))

    sync(home, fake, run.run_dir)
    assert not os.path.exists(os.path.join(run.run_dir, COMMITTED))
    assert scalar_steps(fake) == collections.Counter(range(120))
    assert histogram_steps(fake) == collections.Counter([*range(0, 100, 10), 100])
