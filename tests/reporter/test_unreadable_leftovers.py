"""A reporter that starts in a run directory whose earlier reporter left an
in-flight batch file or a log it cannot read: that file is kept aside with a
notice, and no row is compacted away unseen."""
import os

import pytest

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, registered, start, wait_for
from sdk_sim import frame, pack, read_wal

INFLIGHT = ".velmora-inflight-batches.json"
INIT = frame(pack({"type": "init", "project": "p", "name": "n", "metric_names": ["a"]}))
DAMAGED = b"\xff\xff\x00\x10junk"


def rows(*steps):
    """Whole log records of metric `a` at these steps."""
    return b"".join(frame(pack({"type": "m", "s": s, "t": float(s), "v": [float(s)], "ns": s})) for s in steps)


def leave_log(run_dir, data):
    """The log an earlier reporter left in `run_dir`."""
    os.makedirs(os.path.join(run_dir, "files"))
    with open(os.path.join(run_dir, "run-%s.velmora" % RUN_ID), "wb") as f:
        f.write(data)


def assert_damage_kept_aside(sim, run_dir, name):
    """The damaged bytes are in `name` beside the log, and a warning that
    says corruption names it."""
    with open(os.path.join(run_dir, name), "rb") as f:
        assert f.read() == DAMAGED
    assert any("corruption" in line and name in line for line in sim.debug_log().splitlines())


def resume_and_finish(home, fake, run_dir, last_step):
    """A reporter resumes the run in `run_dir`, logs `last_step` and ends it:
    every step from 1 on must land once."""
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=["a"], resume="allow")
    registered(sim)
    sim.metrics(last_step, [float(last_step)])
    wait_for(lambda: len(fake.datapoints) >= last_step, what="every row")
    sim.stop(kind="exit", payload={"code": 0})
    sim.close_socket()
    assert sim.wait(timeout=30) == 0, sim.stderr
    assert sorted(int(r[2]) for r in fake.datapoints) == list(range(1, last_step + 1))
    return sim


def test_an_unreadable_inflight_file_is_kept_aside_and_its_rows_still_land(home, fake):
    run_dir = os.path.join(home, "run")
    leave_log(run_dir, INIT + rows(1, 2))
    with open(os.path.join(run_dir, INFLIGHT), "w") as f:
        f.write('{"run_id": "%s", "batches": [' % RUN_ID)  # cut short

    sim = resume_and_finish(home, fake, run_dir, last_step=3)
    aside = [n for n in os.listdir(run_dir) if n.startswith(INFLIGHT + ".unreadable-")]
    assert len(aside) == 1
    with open(os.path.join(run_dir, aside[0])) as f:
        assert f.read() == '{"run_id": "%s", "batches": [' % RUN_ID
    assert "Could not read the in-flight batches an earlier reporter left" in sim.debug_log()
    assert aside[0] in sim.debug_log()


def test_corruption_inside_the_log_is_kept_aside_and_the_rows_after_it_land(home, fake):
    # An earlier reporter's log with a bad length between whole records: only
    # a torn tail may be cut; these bytes are damage, and the rows after them
    # are still the run's.
    run_dir = os.path.join(home, "run")
    head = INIT + rows(1)
    leave_log(run_dir, head + DAMAGED + rows(2, 3))

    sim = resume_and_finish(home, fake, run_dir, last_step=4)
    assert_damage_kept_aside(sim, run_dir, "run-%s.velmora.corrupt-%d" % (RUN_ID, len(head)))


@pytest.mark.parametrize("second", ["damage", "torn tail"])
def test_whole_records_around_each_damaged_stretch_land_and_only_a_torn_tail_is_cut(home, fake, second):
    # Damage, then whole records, then a second damaged stretch with more
    # records after it, or a torn last record: every whole record is the
    # run's, each damaged stretch is kept aside on its own.
    run_dir = os.path.join(home, "run")
    head = INIT + rows(1)
    # Eight records in a row that decode mark where the log resumes.
    middle = rows(*range(2, 10))
    if second == "damage":
        rest, last_step, asides = DAMAGED + rows(10, 11), 12, [len(head), len(head) + len(DAMAGED) + len(middle)]
    else:
        rest, last_step, asides = rows(10)[:-3], 10, [len(head)]
    leave_log(run_dir, head + DAMAGED + middle + rest)

    sim = resume_and_finish(home, fake, run_dir, last_step=last_step)
    kept = sorted(n for n in os.listdir(run_dir) if ".corrupt-" in n)
    assert kept == sorted("run-%s.velmora.corrupt-%d" % (RUN_ID, at) for at in asides)
    for name in kept:
        assert_damage_kept_aside(sim, run_dir, name)


@pytest.mark.parametrize("ending", ["finish", "kill"])
def test_an_unreadable_log_is_kept_aside_and_sync_names_it(home, fake, ending):
    # Tests run as root, who reads every file: a folder in place of the log
    # is what cannot be read here (opening it fails as a file without read
    # permission fails for its owner).
    run_dir = os.path.join(home, "run")
    wal = os.path.join(run_dir, "run-%s.velmora" % RUN_ID)
    os.makedirs(wal)
    with open(os.path.join(wal, "rows"), "wb") as f:
        f.write(b"what an earlier reporter left")

    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=["a"])
    registered(sim)
    sim.metrics(1, [1.0])
    wait_for(lambda: len(fake.datapoints) == 1, what="the new row")
    if ending == "finish":
        sim.stop(kind="exit", payload={"code": 0})
        sim.close_socket()
        assert sim.wait(timeout=30) == 0, sim.stderr
    else:
        sim.metrics(2, [2.0])
        # Row 1 may still be in the log until its batch is compacted out, so
        # only row 2 itself in the log (or at the service) makes it the
        # reporter's to keep: killed sooner, the frame was still unread in
        # the socket and is no row the reporter owes.
        wait_for(lambda: any(r.get("type") == "m" and r.get("s") == 2
                             for r in read_wal(sim.wal_path(), allow_torn_tail=True))
                 or len(fake.datapoints) >= 2, what="row 2 in the log")
        sim.kill()
        sim.wait()

    aside = [n for n in os.listdir(run_dir) if n.startswith("run-%s.velmora.unreadable-" % RUN_ID)]
    assert len(aside) == 1
    aside_path = os.path.join(run_dir, aside[0])
    with open(os.path.join(aside_path, "rows"), "rb") as f:
        assert f.read() == b"what an earlier reporter left"
    assert any("WARN" in line and "cannot be read" in line and aside_path in line
               for line in sim.debug_log().splitlines())
    assert os.path.isfile(wal)  # a fresh log

    r = velmora_proc.run(["sync", run_dir], home=home, env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    assert r.status == 0, r.stdout + r.stderr
    assert "%s was kept aside because it could not be read" % aside_path in r.stderr
    assert "except the 1 file(s) kept aside" in r.stderr
    assert sorted(int(row[2]) for row in fake.datapoints) == ([1] if ending == "finish" else [1, 2])
    assert os.path.isdir(aside_path)  # never compacted or deleted
