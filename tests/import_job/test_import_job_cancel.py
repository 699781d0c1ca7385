"""A cancellation requested through the heartbeat, or SIGTERM to the
worker: the run in progress stops before its next segment and is cleaned
up, runs not yet started end cancelled without counters, and the job ends
`cancelled`."""
import signal
import subprocess
import time

import velmora_proc
from import_job_stack import job_history
from test_import_job import external_ids, run_node
from waiting import wait_for


def add_three_slow_runs(stack):
    """job-1 over runs r1-r3 of twelve segments each (returned), one run at a time.
    Each segment takes a second to arrive: the first heartbeat (after 5 s)
    finds r1 part-way through its history."""
    segs = [{"start": i * 20, "rows": 20} for i in range(12)]
    for name in ("r1", "r2", "r3"):
        stack.wandb.add_run("E", "P", run_node(name, "finished", history_lines=240))
        stack.wandb.set_history("E", "P", name, job_history(segs))
    stack.wandb.slow(delay=1.0)
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=1)
    return segs


def test_cancel_on_heartbeat_stops_the_job(stack):
    segs = add_three_slow_runs(stack)
    stack.cp.cancel_on_heartbeat("job-1", 1)

    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "cancelled"
    assert [r.endpoint for r in stack.cp.requests][-1] == "cancelled"
    assert stack.cp.requests_to("complete") == [] and stack.cp.requests_to("fail") == []
    # No heartbeat after the one that asked to cancel.
    assert len(stack.cp.requests_to("heartbeat")) == 1

    ids = external_ids(stack)
    r1 = ids["r1"]
    statuses = stack.run_statuses(r1)
    assert statuses[-1] == "cancelled" and "completed" not in statuses
    last = [r.json for r in stack.cp.requests_to("update-run") if r.json["velmora_external_id"] == r1][-1]
    assert 0 < last["segments_completed"] < len(segs)
    assert [c["external_id"] for _, c in stack.cp.cleanups] == [r1]
    assert [r.json["run_id"] for r in stack.ingest.requests_to("/ingest/run/cleanup")] == [r1]
    # Its rows are gone again.
    assert [r for r in stack.ch.rows["datapoints_raw"] if r["run_id"] == r1] == []

    # The runs that never started: one terminal "cancelled", no counters.
    later = [r.json for r in stack.cp.requests_to("update-run")
             if r.json["source_run_name"] in ("r2", "r3")]
    assert [b["status"] for b in later] == ["cancelled", "cancelled"]
    assert all("segments_completed" not in b for b in later)
    assert "Job cancelled by user" in [e["message"] for e in stack.axiom_events()]
    assert stack.tmp_leftovers() == []


def test_cancel_while_waiting_to_clear_a_replaced_run_keeps_it(stack):
    # The previous import of r1 is to be replaced, but the write gate stays
    # closed; the cancellation arrives during that wait: nothing was removed,
    # so the terminal update asks the control plane to keep the old import.
    stack.wandb.add_run("E", "P", run_node("r1", "finished"))
    stack.wandb.add_run("E", "P", run_node("r2", "finished"))
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=2)
    stack.cp.decide("P", "r1", "replace_existing", "wandbimp_prev1")
    stack.cp.decide("P", "r2", "retry_failed", "wandbimp_prev2")
    stack.ingest.script("/ingest/run/cleanup", *([{"status": 503, "retry_after": "1"}] * 200))
    stack.cp.cancel_on_heartbeat("job-1", 1)
    stack.cp.script("cancelled", 502)  # the end actions are retried

    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "cancelled"
    assert len(stack.cp.requests_to("cancelled")) == 2
    bodies = {r.json["velmora_external_id"]: r.json for r in stack.cp.requests_to("update-run")}
    assert bodies["wandbimp_prev1"]["status"] == "cancelled"
    assert bodies["wandbimp_prev1"]["preserve_imported_run_on_cancel"] is True
    assert "segments_completed" not in bodies["wandbimp_prev1"]
    # The retried run had nothing worth keeping.
    assert bodies["wandbimp_prev2"]["status"] == "cancelled"
    assert "preserve_imported_run_on_cancel" not in bodies["wandbimp_prev2"]
    # Neither run was registered again, and no durable cleanup was asked for.
    assert stack.ingest.requests_to("/ingest/init") == []
    assert stack.cp.cleanups == []


def test_sigterm_ends_the_job_as_a_cancellation_does(stack):
    add_three_slow_runs(stack)

    p = stack.spawn("job-1")
    try:
        # Stopped once r1 is part-way through its history.
        wait_for(lambda: stack.ch.rows["datapoints_raw"], what="r1 part-way")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=120)
    finally:
        p.kill()
    assert p.returncode == 0, err
    assert b"Received SIGTERM, cancelling the job gracefully..." in out
    assert stack.cp.jobs["job-1"]["status"] == "cancelled"
    assert [r.endpoint for r in stack.cp.requests][-1] == "cancelled"
    assert stack.cp.requests_to("complete") == [] and stack.cp.requests_to("fail") == []

    r1 = external_ids(stack)["r1"]
    statuses = stack.run_statuses(r1)
    assert statuses[-1] == "cancelled" and "completed" not in statuses
    assert [c["external_id"] for _, c in stack.cp.cleanups] == [r1]
    assert [r for r in stack.ch.rows["datapoints_raw"] if r["run_id"] == r1] == []
    later = [r.json for r in stack.cp.requests_to("update-run") if r.json["source_run_name"] in ("r2", "r3")]
    assert [b["status"] for b in later] == ["cancelled", "cancelled"]
    assert stack.tmp_leftovers() == []


def test_a_second_sigterm_ends_the_worker_at_once(stack, tmp_path):
    stack.wandb.add_run("E", "P", run_node("r1", "finished", history_lines=20))
    stack.wandb.set_history("E", "P", "r1", job_history([{"start": 0, "rows": 20}]))
    # The segment in flight, which a cancellation lets finish, takes a minute.
    stack.wandb.slow(delay=60)
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=1)

    log = tmp_path / "stdout.txt"
    with open(log, "wb") as out:
        p = velmora_proc.spawn(stack.args("job-1"), stack.home.name, env=stack.env(), stdout=out,
                               stderr=subprocess.PIPE)
        try:
            wait_for(lambda: stack.wandb.requests_to("storage"), what="the segment download")
            p.send_signal(signal.SIGTERM)
            # Two signals sent at once may arrive as one: the second follows the notice.
            wait_for(lambda: b"Received SIGTERM" in log.read_bytes(), what="the first SIGTERM's notice")
            started = time.monotonic()
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=30)
        finally:
            p.kill()
    assert p.returncode == 1, err
    assert time.monotonic() - started < 10
    assert stack.cp.requests_to("complete") == [] and stack.cp.requests_to("cancelled") == []
