"""A reporter killed, `sync` started on its run, and the training script
restarted with a new reporter of the same run while that sync replays it:
the new reporter waits for the sync before it opens the log, so no row goes
out twice, and the run the sync marked synced is unmarked again for the
next sync once the new reporter records it."""
import collections
import fcntl
import os
import signal
import subprocess

import pytest

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, logged, registered, run_file, start, wait_for
from sdk_sim import read_wal
from waiting import scaled

QUIET = {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}  # rows stay in the log
WAITING = "Waiting for another reporter or a sync of run %s to end" % RUN_ID


def sync_env(fake):
    return {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url}


def steps_sent(fake):
    return collections.Counter(int(row[2]) for row in fake.datapoints)


def rows_logged(sim):
    # Read as the reporter writes: a last record may be half there, and a
    # log that two processes wrote at once (the fault) may not read at all.
    try:
        return sum(1 for r in read_wal(sim.wal_path(), allow_torn_tail=True) if r.get("type") == "m")
    except ValueError:
        return -1


def log_steps(sim, steps):
    for step in steps:
        sim.metrics(step, [step * 0.5])
    wait_for(lambda: rows_logged(sim) >= len(steps), what="rows in the log")


def killed_with_rows_unsent(home, fake):
    """A reporter that logged steps 0..299 and was killed before sending
    any."""
    sim = start(home, fake, QUIET)
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    log_steps(sim, range(300))
    sim.kill()
    sim.wait()
    assert not fake.datapoints
    return sim


def restart_during_sync(home, fake, killed):
    """Syncs the killed run, and starts a new reporter of it while the
    sync's first batch is held; returns that reporter once the sync ended,
    and whether it waited for the sync without opening the log or binding."""
    fake.script("/ingest/batch", {"gate": "sync"})
    syncing = velmora_proc.spawn(["sync", os.path.join(home, "run")], home=home, env=sync_env(fake),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(lambda: fake.requests_to("/ingest/batch"), what="the sync's first batch")
    # Reporters of a run share its debug.log: only what the new one wrote.
    earlier = len(killed.debug_log())
    sim = start(home, fake, QUIET, connect=False)
    def since_start():
        return sim.debug_log()[earlier:]
    # Either it waits for the sync, or (wrongly) it listens at once.
    wait_for(lambda: WAITING in since_start() or os.path.exists(sim.socket_path()), what="the reporter's start")
    waited = (WAITING in since_start() and "WAL:" not in since_start()
              and not os.path.exists(run_file(sim, "reporter.sock"))
              and not os.path.exists(run_file(sim, "socket.path")))
    fake.open_gate("sync")
    out, err = syncing.communicate(timeout=scaled(60))
    assert syncing.returncode == 0, out.decode() + err.decode()
    assert "Synced run %s" % RUN_ID in err.decode()
    sim.connect()
    return sim, waited


def new_reporter_with_rows(home, fake):
    """The new reporter of a killed run, started during its sync, with steps
    300..399 in its log; and whether it waited for the sync."""
    killed = killed_with_rows_unsent(home, fake)
    sim, waited = restart_during_sync(home, fake, killed)
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    log_steps(sim, range(300, 400))
    return sim, waited


def test_a_new_reporter_waits_for_the_sync_of_its_run(home, fake):
    sim, waited = new_reporter_with_rows(home, fake)
    sim.stop()
    sim.close_socket()
    assert sim.wait() == 0
    assert steps_sent(fake) == collections.Counter(range(400))
    assert waited
    assert len([line for line in sim.debug_log().splitlines() if WAITING in line]) == 1


def test_a_run_a_new_reporter_left_unfinished_is_synced_again(home, fake):
    sim, waited = new_reporter_with_rows(home, fake)
    sim.kill()
    sim.wait()

    r = velmora_proc.run(["sync", sim.run_dir], home=home, env=sync_env(fake))
    assert r.status == 0, r.stdout + r.stderr
    assert "Synced run %s" % RUN_ID in r.stderr
    assert steps_sent(fake) == collections.Counter(range(400))
    assert waited


@pytest.mark.parametrize("ending", ["stdin closed", "SIGINT", "SIGTERM"])
def test_a_reporter_waiting_for_a_sync_ends_without_opening_the_log(home, fake, ending):
    run_dir = os.path.join(home, "run")
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, ".velmora-sync.lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as a sync holds it
        sim = start(home, fake, QUIET, connect=False)
        wait_for(lambda: logged(sim, WAITING), what="the wait")
        if ending == "stdin closed":
            sim.close_stdin()
        else:
            sim.proc.send_signal(getattr(signal, ending))
        assert sim.wait() == 0
    assert not os.path.exists(sim.wal_path())
    assert not os.path.exists(run_file(sim, "reporter.sock")) and not os.path.exists(run_file(sim, "socket.path"))
    assert "WAL:" not in sim.debug_log()

