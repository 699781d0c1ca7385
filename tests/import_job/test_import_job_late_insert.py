"""A worker killed once its first insert reached a server that applies it
later, whatever became of the worker, and the next job started at once.
Where the server proves nothing about that insert (several hosts, a refused
KILL, a replicated table), the run the dead worker left unfinished is
cleared again once the insert has surely ended, its slot handed on
meanwhile, and every point is stored once; a cancellation ends that wait at
once."""
import re

import pytest

from import_job_stack import job_history, points_of
from test_import_job import external_ids, run_node
from test_import_job_rerun import LATE_SEGS as SEGS, kill_once_received, rows_of
from waiting import scaled, wait_for

# The insert bound of these tests: the next job's first clean-up must come
# within it for the dead worker's insert to land after that clean-up.
T = round(scaled(5))
WAIT_LINE = re.compile(r"^Run c: waiting up to (\d+) s for an earlier worker's insert to end before clearing it "
                       r"again$")


def proving_nothing(stack, server):
    """Makes the fake a server on which ending the earlier statements proves
    nothing; whether the insert then runs where this server's lists do not
    show it (another host, or another replica behind the same address)."""
    if server == "several hosts":
        stack.ch.clusters.append(("platform", "10.0.0.2", 0))
    elif server == "kill refused":
        stack.ch.script("kill", {"status": 403, "exception": "ACCESS_DENIED"})
    else:
        stack.ch.engines = {t: "ReplicatedMergeTree" for t in stack.ch.engines}
    return server != "kill refused"


def paths_of(stack, run_id, since):
    return [r.path for r in stack.ingest.requests[since:] if (r.json or {}).get("run_id") == run_id]


@pytest.mark.parametrize("server", ["several hosts", "kill refused", "replicated"])
def test_a_run_the_dead_worker_left_is_cleared_again_after_its_insert_ended(stack, server):
    held = kill_once_received(stack, "cleanup", proving_nothing(stack, server), seconds=T)
    c = external_ids(stack)["c"]
    # A run new to the platform, planned after c: it takes c's slot while c
    # waits.
    stack.wandb.add_run("E", "P", run_node("d", "finished", history_lines=20))
    stack.wandb.set_history("E", "P", "d", job_history(SEGS[:1]))
    ingest_before, cp_before = len(stack.ingest.requests), len(stack.cp.requests)

    stack.add_job("job-2", projects=["P"], maxRunConcurrency=1)
    out = stack.run("job-2", timeout=scaled(120), VELMORA_CLICKHOUSE_INSERT_SECONDS=str(T))
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-2"]["status"] == "completed"
    # The dead worker's insert did land, after the first clean-up.
    assert ("datapoints_raw", held.query["insert_deduplication_token"]) in stack.ch.tokens, \
        "the dead worker's insert was ended before the next job's clean-up: the machine was too slow for T"
    d = external_ids(stack)["d"]
    assert rows_of(stack, c) == sorted(points_of(SEGS))
    assert rows_of(stack, d) == sorted(points_of(SEGS[:1]))

    # One line and one event, then c cleared again and only then registered.
    waits = [e for e in stack.events() if e["message"].startswith("Run c: waiting")]
    assert len(waits) == 1 and WAIT_LINE.match(waits[0]["message"]), waits
    assert waits[0]["level"] == "info" and waits[0]["runName"] == "c"
    assert 0 < int(WAIT_LINE.match(waits[0]["message"]).group(1)) <= T + 30
    assert len([line for line in out.stdout.splitlines() if "Run c: waiting up to" in line]) == 1, out.stdout
    assert paths_of(stack, c, ingest_before)[:3] == ["/ingest/run/cleanup", "/ingest/run/cleanup", "/ingest/init"]
    assert not any("waiting" in e["message"] for e in stack.events() if e["runName"] == "d")

    # d was imported while c waited, and the heartbeats went on meanwhile.
    second = stack.cp.requests[cp_before:]
    updates = [(r.json["source_run_name"], r.json["status"]) for r in second if r.endpoint == "update-run"]
    assert updates.index(("d", "completed")) < updates.index(("c", "initializing")), updates
    waited_from = next(i for i, r in enumerate(second) if r.endpoint == "events"
                       and r.json["events"][0]["message"].startswith("Run c: waiting"))
    registered = next(i for i, r in enumerate(second) if r.endpoint == "update-run"
                      and r.json["source_run_name"] == "c" and r.json["status"] == "initializing")
    assert [r for r in second[waited_from:registered] if r.endpoint == "heartbeat"]


def test_cancellation_during_the_wait_ends_the_run_cancelled_at_once(stack):
    # The server's bound is the real one: the wait would last minutes.
    held = kill_once_received(stack, "cleanup", proving_nothing(stack, "kill refused"))
    assert held.query["max_execution_time"] == "300"
    c = external_ids(stack)["c"]
    ingest_before = len(stack.ingest.requests)

    stack.add_job("job-2", projects=["P"], maxRunConcurrency=1)
    p = stack.spawn("job-2")
    try:
        wait_for(lambda: [e for e in stack.events() if e["message"].startswith("Run c: waiting")],
                 what="the wait's event")
        stack.cp.cancel("job-2")
        _, err = p.communicate(timeout=scaled(60))
    finally:
        p.kill()
    assert p.returncode == 0, err
    assert stack.cp.jobs["job-2"]["status"] == "cancelled"
    # Cleared once already: cancelled with its durable clean-up, nothing kept,
    # and cleared at once again; never registered.
    last = [r.json for r in stack.cp.requests_to("update-run") if r.json["velmora_external_id"] == c][-1]
    assert last["status"] == "cancelled" and "preserve_imported_run_on_cancel" not in last
    assert [cl["external_id"] for job, cl in stack.cp.cleanups if job == "job-2"] == [c]
    assert paths_of(stack, c, ingest_before) == ["/ingest/run/cleanup", "/ingest/run/cleanup"]
    assert rows_of(stack, c) == []
