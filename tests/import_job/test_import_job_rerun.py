"""A worker killed in the middle of a run, then a new job over the same
runs: the control plane answers retry, replace and skip; retried and
replaced runs are cleaned up before they are written again, the up-to-date
run is left alone, and no point lands twice."""
import signal

from import_job_stack import job_history, points_of
from waiting import wait_for
from test_import_job import external_ids, run_node


def rows_of(stack, run_id):
    return sorted((r["metric"], r["step"], r["value"], r["wall_time_ms"]) for r in stack.ch.rows["datapoints_raw"]
                  if r["run_id"] == run_id)


def kill_while_c_is_part_way(stack):
    """Runs job-1 over runs a, b (quick) and c, whose segments arrive one a
    second, and kills the worker once c has rows landed; the runs' ids."""
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=1)
    for key in stack.wandb.history[("E", "P", "c")]:
        stack.wandb.script("storage:" + key, {"delay": 1.0})
    proc = stack.spawn("job-1")
    try:
        ids = wait_for(lambda: (lambda i: i if "c" in i else None)(external_ids(stack)), what="c registered")
        wait_for(lambda: len(rows_of(stack, ids["c"])) >= 40, what="c part-way")
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait(timeout=60)
    return ids


def test_killed_worker_then_new_job_imports_nothing_twice(stack):
    fast = [{"start": 0, "rows": 20}, {"start": 20, "rows": 20}]
    slow = [{"start": i * 10, "rows": 10} for i in range(10)]
    plan = {"a": fast, "b": fast, "c": slow}
    for name, segs in plan.items():
        stack.wandb.add_run("E", "P", run_node(name, "finished", history_lines=sum(s["rows"] for s in segs)))
        stack.wandb.set_history("E", "P", name, job_history(segs))
    ids = kill_while_c_is_part_way(stack)
    assert rows_of(stack, ids["a"]) == sorted(points_of(fast))
    partial_c = len(rows_of(stack, ids["c"]))
    assert 0 < partial_c < len(points_of(slow))

    # b has grown since (replace), c never finished (retry), a is up to date (skip).
    for node in stack.wandb.projects[("E", "P")]:
        if node["name"] == "b":
            node["historyLineCount"] += 1
    seen_before = len(stack.ingest.requests)
    cp_before = len(stack.cp.requests)
    stack.add_job("job-2", projects=["P"], maxRunConcurrency=1)
    out = stack.run("job-2")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-2"]["status"] == "completed"

    second = [r for r in stack.ingest.requests[seen_before:]]
    for name in ("b", "c"):
        run_id = ids[name]
        paths = [r.path for r in second if (r.json or {}).get("run_id") == run_id]
        assert paths[0] == "/ingest/run/cleanup", (name, paths)
        assert "/ingest/init" in paths[1:]
    # a: not touched by the second job at all.
    assert all((r.json or {}).get("run_id") != ids["a"] for r in second)
    assert all((r.json or {}).get("velmora_external_id") != ids["a"] for r in stack.cp.requests[cp_before:]
               if r.endpoint == "update-run")
    # Every run's points exactly once.
    for name, segs in plan.items():
        assert rows_of(stack, ids[name]) == sorted(points_of(segs)), name


# Run c of the late-insert tests: two segments, 80 points.
LATE_SEGS = [{"start": 0, "rows": 20}, {"start": 20, "rows": 20}]


def kill_once_received(stack, late, elsewhere=False, seconds=None):
    """job-1 over run c; its first insert reaches the fake, which applies it
    as `late` says (on another host or replica, `elsewhere`) unless a KILL or
    its bound (`seconds`, the worker's T) ends it first; the worker is killed
    once the fake reports the insert's body in. The insert."""
    stack.wandb.add_run("E", "P", run_node("c", "finished", history_lines=40))
    stack.wandb.set_history("E", "P", "c", job_history(LATE_SEGS))
    stack.ch.script("insert:datapoints_raw", {"late": late, "elsewhere": elsewhere})
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=1)
    env = {} if seconds is None else {"VELMORA_CLICKHOUSE_INSERT_SECONDS": str(seconds)}
    proc = stack.spawn("job-1", **env)
    try:
        wait_for(lambda: stack.ch.received, what="the insert received")
        proc.send_signal(signal.SIGKILL)
    finally:
        proc.wait(timeout=60)
    return stack.ch.received[0]


def test_insert_of_a_killed_worker_that_the_server_applies_later_is_ended_before_the_next_jobs_cleanup(stack):
    """The dead worker's insert reached the server, which would apply it
    seconds later; the next job ends it before its clean-up (one server, a
    plain MergeTree), so it never lands beside the new rows."""
    segs = LATE_SEGS
    held = kill_once_received(stack, late=8)
    run_id = external_ids(stack)["c"]
    qid = held.query["query_id"]
    assert qid.split("/")[0] == run_id and qid.endswith("/0") and held.query["max_execution_time"] == "300", qid

    stack.add_job("job-2", projects=["P"], maxRunConcurrency=1)
    out = stack.run("job-2")
    assert out.status == 0, out.stderr
    assert stack.ch.kills and stack.ch.kills[0][2] == [qid], stack.ch.kills
    # Proven ended: no wait, one clean-up.
    assert not [e for e in stack.events() if "waiting up to" in e["message"]]
    assert "waiting up to" not in out.stdout
    assert [r.json["run_id"] for r in stack.ingest.requests_to("/ingest/run/cleanup")] == [run_id]
    wait_for(lambda: not stack.ch.running, timeout=30, what="the dead worker's insert ended")
    assert rows_of(stack, run_id) == sorted(points_of(segs))
