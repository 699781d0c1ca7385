"""A credential of the worker (the W&B key, the ClickHouse password, the
executor key; short or long) that is also a name in the user's data: the
project, a run, its display name, a tag, a config value, a metric. The
worker sends that data as it was given: every control-plane, ingest and
ClickHouse body and every Axiom event is that of the same job run with
unrelated credentials. A later job, the credential rotated, finds the run
the first one imported under its real name and lands nothing twice; two
runs named like two credentials are both found and land once each, in the
real engine too."""
import json

import pytest

from import_job_stack import Stack
from test_import_job import external_ids, run_node

SHORT, LONG = "mnist", "sweep-run-0001"
OTHER = "other-run"
STEPS = range(0, 50, 10)
_baselines = {}


def add_project(stack, name):
    """Project `name` with run `name` (display name, a tag, a config value, a
    summary key and a metric named `name` too), and a run of another name."""
    for run in (name, OTHER):
        rows = [{"_step": s, "_timestamp": 1700000000 + s / 2.0, name: s / 4.0, "loss": s / 8.0} for s in STEPS]
        node = run_node(run, "finished", history_lines=len(rows), displayName=name, tags=[name, "t1"],
                        config=json.dumps({"dataset": {"value": name}}), summaryMetrics=json.dumps({name: 1.5}),
                        historyTail=json.dumps([json.dumps({"_step": STEPS[-1]})]))
        stack.wandb.add_run("E", name, node)
        stack.wandb.set_live_history("E", name, run, rows)


def sent(stack):
    """Everything the job sent that is built from the user's data, in an
    order that does not depend on timing."""
    cp = sorted("%s %s" % (r.endpoint, r.body.decode()) for r in stack.cp.requests if r.endpoint != "heartbeat")
    ingest = sorted("%s %s %s" % (r.method, r.path, r.body.decode()) for r in stack.ingest.requests)
    # An insert's deduplication token and name, and the attempt its clean-up
    # spares, name the worker's attempt: no data.
    attempt_names = ("insert_deduplication_token", "query_id", "param_attempt")
    ch = sorted("%s %s %r" % (r.path, sorted((k, v) for k, v in r.query.items() if k not in attempt_names),
                              r.body) for r in stack.ch.requests)
    axiom = sorted(json.dumps({k: v for k, v in e.items() if k != "_time"}, sort_keys=True)
                   for e in stack.axiom_events())
    return {"control plane": cp, "ingest": ingest, "clickhouse": ch, "axiom": axiom}


def first_job(stack, name):
    """The job over the run named like the credential only."""
    add_project(stack, name)
    stack.add_job("job-1", projects=[name], runNames=[name], maxRunConcurrency=1)
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    return sent(stack)


def baseline(name):
    if name not in _baselines:
        stack = Stack()
        try:
            _baselines[name] = first_job(stack, name)
        finally:
            stack.stop()
    return _baselines[name]


def rotate(stack, kind):
    new = "rotated-" + kind
    if kind == "wandb_key":
        stack.wandb_key = stack.wandb.key = new
    elif kind == "ch_password":
        stack.ch_password = stack.ch.password = new
    else:
        stack.executor_key = stack.cp.key = new


def points(stack, run_id):
    return sorted((r["metric"], r["step"], r["value"]) for r in stack.ch.rows["datapoints_raw"]
                  if r["run_id"] == run_id)


@pytest.mark.parametrize("name", [SHORT, LONG])
@pytest.mark.parametrize("kind", ["wandb_key", "ch_password", "executor_key"])
def test_a_credential_named_like_the_data_leaves_the_data_alone(kind, name):
    want = baseline(name)
    stack = Stack(**{kind: name})
    try:
        got = first_job(stack, name)
        for service in want:
            assert got[service] == want[service], service
        run_id = external_ids(stack)[name]
        first = points(stack, run_id)
        assert first == sorted([(name, s, s / 4.0) for s in STEPS] + [("loss", s, s / 8.0) for s in STEPS])

        # The credential rotated, the next job over every run of the project.
        rotate(stack, kind)
        cp_before = len(stack.cp.requests)
        stack.add_job("job-2", projects=[name], maxRunConcurrency=1)
        out = stack.run("job-2")
        assert out.status == 0, out.stderr
        assert stack.cp.jobs["job-2"]["status"] == "completed"
        [lookup] = [r.json for r in stack.cp.requests[cp_before:] if r.endpoint == "lookup-existing-runs"]
        assert sorted((r["sourceProject"], r["sourceRunName"]) for r in lookup["runs"]) == \
            sorted([(name, name), (name, OTHER)])
        # The run of the first job was found up to date: it is not written again.
        again = [r.json for r in stack.cp.requests[cp_before:] if r.endpoint == "update-run"]
        assert {r["source_run_name"] for r in again} == {OTHER}
        assert points(stack, run_id) == first
        assert len(points(stack, external_ids(stack)[OTHER])) == len(first)
    finally:
        stack.stop()


@pytest.fixture(scope="module")
def engine():
    from clickhouse_engine import ClickHouseEngine
    e = ClickHouseEngine(user="importer", password="sweep-run-0002")
    yield e
    e.stop()


# The W&B key and the ClickHouse password are the names of two runs. A job
# over the first, then one over both: the second finds the first run and
# imports the other; the W&B key rotated, a third job finds both. Every run
# lands once, under its name, in the fake and in the real engine.
@pytest.mark.parametrize("backend", ["fake", "engine"])
def test_runs_named_like_two_credentials_land_once_each(backend, request):
    names = ("sweep-run-0001", "sweep-run-0002")
    clickhouse = request.getfixturevalue("engine").database() if backend == "engine" else None
    stack = Stack(clickhouse=clickhouse, wandb_key=names[0], ch_password=names[1])
    try:
        for run in names:
            rows = [{"_step": s, "_timestamp": 1700000000 + s / 2.0, "loss": s / 8.0} for s in STEPS]
            stack.wandb.add_run("E", "P", run_node(run, "finished", history_lines=len(rows), displayName=run,
                                                   historyTail=json.dumps([json.dumps({"_step": STEPS[-1]})])))
            stack.wandb.set_live_history("E", "P", run, rows)
        landed = {}
        for job, only in (("job-1", [names[0]]), ("job-2", None), ("job-3", None)):
            if job == "job-3":
                rotate(stack, "wandb_key")
            cp_before = len(stack.cp.requests)
            stack.add_job(job, projects=["P"], runNames=only, maxRunConcurrency=1)
            out = stack.run(job)
            assert out.status == 0, out.stderr
            assert stack.cp.jobs[job]["status"] == "completed"
            [lookup] = [r.json for r in stack.cp.requests[cp_before:] if r.endpoint == "lookup-existing-runs"]
            assert sorted(r["sourceRunName"] for r in lookup["runs"]) == sorted(only or names)
            ids = external_ids(stack)
            landed[job] = {run: points(stack, ids[run]) for run in names if run in ids}
        want = sorted(("loss", s, s / 8.0) for s in STEPS)
        assert landed["job-1"] == {names[0]: want}
        assert landed["job-2"] == landed["job-3"] == {names[0]: want, names[1]: want}
    finally:
        stack.stop()
