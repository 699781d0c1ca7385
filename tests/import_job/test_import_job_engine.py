"""`velmora import-job wandb` against a real ClickHouse engine: a job's
points land once with their values and times; after a worker killed in the
middle of a run, the next job's retried and replaced runs, cleaned up and
written again with the same bodies, land whole (the engine does not take
them for duplicates), and an insert applied but answered 503 lands once."""

import pytest

from clickhouse_engine import ClickHouseEngine
from import_job_stack import CH_PASSWORD, Stack, job_history, points_of
from test_import_job import external_ids, run_node
from test_import_job_rerun import kill_while_c_is_part_way, rows_of


@pytest.fixture(scope="module")
def engine():
    e = ClickHouseEngine(user="importer", password=CH_PASSWORD)
    yield e
    e.stop()


@pytest.fixture
def stack(engine):
    s = Stack(clickhouse=engine.database())
    try:
        yield s
    finally:
        s.stop()


def add_runs(stack, plan):
    for name, segs in plan.items():
        stack.wandb.add_run("E", "P", run_node(name, "finished", history_lines=sum(s["rows"] for s in segs)))
        stack.wandb.set_history("E", "P", name, job_history(segs))


def test_points_land_once_and_an_insert_applied_then_answered_503_is_not_doubled(stack, engine):
    plan = {"a": [{"start": 0, "rows": 30}, {"start": 30, "rows": 20}], "b": [{"start": 0, "rows": 25}]}
    add_runs(stack, plan)
    engine.script("insert", {"apply": True, "status": 503})
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=2)
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    ids = external_ids(stack)
    for name, segs in plan.items():
        assert rows_of(stack, ids[name]) == sorted(points_of(segs)), name
    landed = stack.ch.rows["datapoints_raw"]
    assert {r["org_id"] for r in landed} == {"org_test"}
    assert all(r["batch_id"].startswith("direct-rowbinary:datapoints_raw:") for r in landed)


def test_killed_worker_then_new_job_writes_cleaned_runs_again_whole(stack):
    fast = [{"start": 0, "rows": 20}, {"start": 20, "rows": 20}]
    slow = [{"start": i * 10, "rows": 10} for i in range(10)]
    plan = {"a": fast, "b": fast, "c": slow}
    add_runs(stack, plan)
    ids = kill_while_c_is_part_way(stack)
    assert rows_of(stack, ids["b"]) == sorted(points_of(fast))

    # b has grown since (replace: cleaned up, then the same bodies again),
    # c never finished (retry), a is up to date (skip).
    for node in stack.wandb.projects[("E", "P")]:
        if node["name"] == "b":
            node["historyLineCount"] += 1
    stack.add_job("job-2", projects=["P"], maxRunConcurrency=1)
    out = stack.run("job-2")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-2"]["status"] == "completed"
    for name, segs in plan.items():
        assert rows_of(stack, ids[name]) == sorted(points_of(segs)), name
