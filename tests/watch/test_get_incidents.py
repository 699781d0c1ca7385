"""`velmora get incidents` against the fake Convex backend. The `get` tree
parses the command; these run once it is part of the build."""
import json
import time

import pytest

from conftest import API_KEY, env_for
from fake_convex import LIST, run_record
from velmora_proc import run

pytestmark = pytest.mark.skipif(run(["get", "incidents", "--help"]).status != 0,
                                reason="the get command tree is not part of this build")


def now_ms():
    return int(time.time() * 1000)


def test_lists_the_runs_that_need_attention(fake, home):
    t = now_ms()
    fake.set_runs([
        run_record("healthy"),
        run_record("warned", updatedAt=t, projectName="ML",
                   warnings=[{"ts": t - 1000, "message": "slow", "level": "warning"}], warningCount=1),
        run_record("failed", updatedAt=t - 5000, stop={"kind": "exit", "at": t - 5000, "payload": {"code": 137}}),
        run_record("stalled", updatedAt=t - 4000, lastDataAt=t - 90000, projectName=None),
        run_record("done", stop={"kind": "finish", "at": t, "payload": {"status": "finished"}}),
    ])
    r = run(["get", "incidents", "--stalled-after", "60"], home=home, env=env_for(fake))
    assert r.status == 2, r.stderr
    assert r.stdout.splitlines() == [
        "stalled - high stop=none reporter=fresh python=fresh health=stalled step=0 warnings=0 last data 1m ago",
        "failed proj high stop=exit/137 reporter=fresh python=fresh health=failed step=0 warnings=0 "
        "run stopped: exit/137",
        "warned ML medium stop=none reporter=fresh python=fresh health=warning step=0 warnings=1 "
        "recent warning: slow",
    ]
    (get,) = fake.http_requests
    assert get[0:2] == ("GET", "/v1/client-config") and get[2]["Authorization"] == "Bearer " + API_KEY
    assert fake.queries(LIST) == [[{"apiKey": API_KEY, "limit": 500}]]

    r = run(["get", "incidents", "--format", "json", "--project", "ml"], home=home, env=env_for(fake))
    assert r.status == 2
    (inc,) = json.loads(r.stdout)
    assert list(inc) == ["type", "time", "run_id", "project", "stop", "reporter_liveness", "python_liveness",
                         "last_data_at", "health", "attention", "current_step", "updated_at", "warning_count",
                         "message"]
    assert (inc["type"], inc["run_id"], inc["updated_at"]) == ("incident", "warned", t)

    r = run(["get", "incidents", "--status", "STALLED"], home=home, env=env_for(fake))
    assert (r.status, r.stdout) == (0, "No incidents found.\n")
    r = run(["get", "incidents", "--status", "stalled", "--format", "json"], home=home, env=env_for(fake))
    assert (r.status, r.stdout) == (0, "[]\n")


def test_errors_exit_one(fake, home):
    fake.fail_query(LIST, "boom")
    r = run(["get", "incidents"], home=home, env=env_for(fake))
    assert (r.status, r.stdout) == (1, "")
    assert r.stderr == 'Error: "Convex query returned an error for runs:listMineForAgent: boom"\n'
    fake.client_config = {"status": 503}
    r = run(["get", "incidents"], home=home, env=env_for(fake))
    assert r.status == 1 and "503 Service Unavailable" in r.stderr
    r = run(["get", "incidents", "--format", "ndjson"], home=home, env=env_for(fake))
    assert r.status == 2 and "ndjson" in r.stderr
