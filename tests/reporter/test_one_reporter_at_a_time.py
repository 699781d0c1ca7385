"""A restarted training's reporter follows the one of the run that is still
ending, never writes beside it: it waits for the run's lock, then takes over
what the first left; one that never ends (frozen) keeps the second from
starting after the limit, with the run's files as they were; a lock the
reporter cannot hold keeps it from starting at all."""
import collections
import hashlib
import os
import signal
import time

import pytest

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, registered, start, wait_for
from owners import PLANTER
from sdk_sim import read_wal

QUIET = {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}  # rows stay in the log
# The first's rows go out in three batches, the first of them as soon as
# 100 rows are there; a restarted training may cut its batches otherwise,
# and rows the first sends and the second sent again would then go under
# other batch ids.
FIRSTS_BATCHES = {**QUIET, "VELMORA_REPORTER_MAX_BATCH_ROWS": "100"}
SECONDS_BATCHES = {**QUIET, "VELMORA_REPORTER_MAX_BATCH_ROWS": "70"}
WAITING = "Waiting for another reporter or a sync of run %s to end" % RUN_ID
LOCK = ".velmora-sync.lock"
# How long a reporter waits for an earlier one: that one's shutdown limits
# (config 5 s, finish 10 s, media 10 s) and 5 s more.
EARLIER_REPORTER_LIMIT = 30


def run_dir_of(home, path):
    """A run folder whose socket fits in it, or one so deep that the socket
    goes to a folder of its own in the temporary folder."""
    if path == "short":
        return os.path.join(home, "run")
    deep = os.path.join(home, "r" * 60, "u" * 60)
    assert len(os.path.join(deep, "reporter.sock")) > 108
    return deep


def steps_sent(fake):
    return collections.Counter(int(row[2]) for row in fake.datapoints)


def steps_logged(sim):
    try:
        return {r["s"] for r in read_wal(sim.wal_path(), allow_torn_tail=True) if r.get("type") == "m"}
    except (FileNotFoundError, ValueError):
        return set()


def log_steps(sim, steps):
    for step in steps:
        sim.metrics(step, [step * 0.5])
    wait_for(lambda: steps_logged(sim) >= set(steps), what="the rows in the log")


def end(sim, how):
    if how == "stopped":
        sim.stop()
        sim.close_socket()
    elif how == "socket closed":
        sim.close_socket()
    elif how == "SIGTERM":
        sim.proc.send_signal(signal.SIGTERM)
    elif how == "killed":
        sim.kill()


def sync(home, fake, run_dir):
    return velmora_proc.run(["sync", run_dir], home=home, env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})


def first_with_rows(home, fake, run_dir, env, held=None):
    """A reporter with steps 0..299 in its log; with `held`, its first batch
    is held on its way until that gate opens, and the rest stay in the log."""
    first = start(home, fake, env, run_dir=run_dir)
    first.init(project="p", name="n", metric_names=["loss"])
    registered(first)
    if held:
        fake.script("/ingest/batch", {"gate": held})
    log_steps(first, range(300))
    if held:
        wait_for(lambda: fake.requests_to("/ingest/batch"), what="the first batch")
    return first


def since(sim, offset):
    return sim.debug_log()[offset:]


# How the first reporter ends, where the run lies, and how the second ends;
# each ending and each place once with either end of the second.
FOLLOWS = [
    ("stopped", "short", "stopped"),
    ("socket closed", "short", "killed"),
    ("SIGTERM", "short", "killed"),
    ("stopped", "long", "killed"),
    ("socket closed", "long", "stopped"),
    ("SIGTERM", "long", "stopped"),
]


@pytest.mark.parametrize("first_ends,path,second_ends", FOLLOWS,
                         ids=["%s-%s-then-%s" % c for c in FOLLOWS])
def test_a_reporter_started_while_the_first_ends_follows_it(home, fake, first_ends, path, second_ends):
    run_dir = run_dir_of(home, path)
    # Its finish waits for the batch held: it is ending, not ended.
    first = first_with_rows(home, fake, run_dir, FIRSTS_BATCHES, held="first ends")
    end(first, first_ends)
    wait_for(lambda: "shutting down" in first.debug_log(), what="the first's shutdown")

    offset = len(first.debug_log())
    second = start(home, fake, SECONDS_BATCHES, run_dir=run_dir, connect=False)
    try:
        # It waits, or (wrongly) listens beside the first.
        wait_for(lambda: WAITING in since(second, offset) or "Waiting for SDK connection" in since(second, offset),
                 what="the second reporter's start")
        if WAITING not in since(second, offset):
            # Beside the first: its rows go to the log the first is ending.
            second.connect()
            second.init(project="p", name="n", metric_names=["loss"])
            log_steps(second, range(300, 400))
        fake.open_gate("first ends")
        assert first.wait(timeout=60) == 0, first.stderr
        if second.sock is None:
            second.connect(timeout=60)
            second.init(project="p", name="n", metric_names=["loss"])
            log_steps(second, range(300, 400))
        end(second, second_ends)
        status = second.wait(timeout=60)
    finally:
        if second.proc.poll() is None:
            second.kill()
            second.wait()
    assert status == (0 if second_ends == "stopped" else -signal.SIGKILL), second.stderr

    r = sync(home, fake, run_dir)
    assert r.status == 0, r.stdout + r.stderr
    assert steps_sent(fake) == collections.Counter(range(400))
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
    assert second.stderr.count(WAITING) == 1, second.stderr
    assert since(second, offset).count(WAITING) == 1


def run_files(run_dir):
    """What the run folder holds, but the process log every reporter of the
    run appends to: each file's bytes, mode and times."""
    seen = {}
    for folder, _, names in os.walk(run_dir):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, run_dir) == os.path.join("logs", "debug.log"):
                continue
            st = os.lstat(path)
            digest = None
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, run_dir)] = (st.st_mode, st.st_mtime_ns, st.st_ctime_ns, digest)
    return seen


def test_a_reporter_behind_a_frozen_one_does_not_start(home, fake):
    run_dir = run_dir_of(home, "short")
    # Rows that stay in its log: no batch of its is on its way as it freezes.
    first = first_with_rows(home, fake, run_dir, QUIET)
    first.proc.send_signal(signal.SIGSTOP)
    try:
        before = run_files(run_dir)
        offset = len(first.debug_log())
        began = time.monotonic()
        # The SDK writes its metadata before it starts the reporter: not here,
        # so that what the reporter does shows alone.
        second = start(home, fake, QUIET, run_dir=run_dir, connect=False, write_metadata=False)
        status = second.wait_or_kill(timeout=EARLIER_REPORTER_LIMIT + 30)
        took = time.monotonic() - began
        refusal = "Another reporter of run %s still holds %s; not started" % (RUN_ID, os.path.join(run_dir, LOCK))
        assert status == 1, second.stderr
        assert refusal in second.stderr and refusal in since(second, offset)
        assert second.stderr.count(WAITING) == 1, second.stderr
        assert took >= EARLIER_REPORTER_LIMIT
        assert run_files(run_dir) == before
        assert not fake.requests_to("/ingest/batch")
    finally:
        first.proc.send_signal(signal.SIGCONT)
        first.kill()
        first.wait()


@pytest.mark.skipif(os.geteuid() != 0, reason="plants as another uid")
def test_a_lock_the_reporter_cannot_hold_keeps_it_from_starting(home, fake):
    run_dir = run_dir_of(home, "short")
    os.makedirs(os.path.join(run_dir, "files"))
    os.chmod(run_dir, 0o777)
    lock = os.path.join(run_dir, LOCK)
    os.mkdir(lock)
    os.chown(lock, PLANTER, PLANTER)
    before = run_files(run_dir)
    sim = start(home, fake, QUIET, run_dir=run_dir, connect=False, write_metadata=False)
    status = sim.wait_or_kill(timeout=30)
    assert status == 1, sim.stderr
    for said in (sim.stderr, sim.debug_log()):
        assert lock in said and "remove %s" % lock in said, said
    assert WAITING not in sim.stderr
    assert run_files(run_dir) == before
    assert os.lstat(lock).st_uid == PLANTER
    assert not fake.requests
