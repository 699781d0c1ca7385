"""A reporter that starts in a run directory whose earlier reporter left an
in-flight batch file it cannot read: that file is kept aside with a notice,
and the rows of the log are sent, not compacted away."""
import os

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, registered, start, wait_for
from sdk_sim import frame, pack

INFLIGHT = ".velmora-inflight-batches.json"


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
    os.makedirs(os.path.join(run_dir, "files"))
    records = [{"type": "init", "project": "p", "name": "n", "metric_names": ["a"]},
               {"type": "m", "s": 1, "t": 1.0, "v": [1.0], "ns": 1},
               {"type": "m", "s": 2, "t": 2.0, "v": [2.0], "ns": 2}]
    with open(os.path.join(run_dir, "run-%s.velmora" % RUN_ID), "wb") as f:
        f.write(b"".join(frame(pack(r)) for r in records))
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
    os.makedirs(os.path.join(run_dir, "files"))
    head = b"".join(frame(pack(r)) for r in [
        {"type": "init", "project": "p", "name": "n", "metric_names": ["a"]},
        {"type": "m", "s": 1, "t": 1.0, "v": [1.0], "ns": 1}])
    damaged = b"\xff\xff\x00\x10junk"
    tail = b"".join(frame(pack({"type": "m", "s": s, "t": float(s), "v": [float(s)], "ns": s})) for s in (2, 3))
    with open(os.path.join(run_dir, "run-%s.velmora" % RUN_ID), "wb") as f:
        f.write(head + damaged + tail)

    sim = resume_and_finish(home, fake, run_dir, last_step=4)
    aside = "run-%s.velmora.corrupt-%d" % (RUN_ID, len(head))
    with open(os.path.join(run_dir, aside), "rb") as f:
        assert f.read() == damaged
    assert any("corruption" in line and aside in line for line in sim.debug_log().splitlines())
