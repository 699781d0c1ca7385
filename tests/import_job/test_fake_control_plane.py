"""The fake control plane's own rules: what it refuses, and the registry of
earlier imports that answers lookups across jobs."""
import json
import urllib.error
import urllib.request

from fake_control_plane import FakeControlPlane

KEY = "exec-key"


def post(cp, action, body, key=KEY, raw=None):
    path = action if action.startswith("/") else "/api/internal/wandb/import-job/" + action
    data = raw if raw is not None else json.dumps(body).encode()
    req = urllib.request.Request(cp.url + path, data=data, method="POST",
                                 headers={"Authorization": "Bearer " + key, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def run(name, history=10, **extra):
    r = {"sourceProject": "P", "sourceRunName": name, "sourceNodeId": "n-" + name, "velmoraExternalId": "x-" + name,
         "state": "finished", "historyLineCount": history, "historyTailStep": None}
    r.update(extra)
    return r


def test_rules_of_bodies_keys_and_claims():
    with FakeControlPlane(key=KEY) as cp:
        cp.add_job("j1")
        assert post(cp, "claim", {"job_id": "j1"}, key="wrong")[0] == 401
        status, claim = post(cp, "claim", {"job_id": "j1"})
        assert status == 200 and claim["org_id"] == "org_test"
        assert post(cp, "claim", {"job_id": "j1"}) == (409, {"error": "Import job has already been claimed"})
        bad = [
            ("fail", {"job_id": "j1", "error": "e"}),                     # job_id not last
            ("heartbeat", {"extra": 1, "job_id": "j1"}),
            ("events", {"events": [{"scope": "job", "level": "info", "sourceProject": None, "runName": None,
                                    "message": "m", "data": None}], "job_id": "j1"}),
            ("lookup-existing-runs", {"runs": [{"sourceRunName": "r", "sourceProject": "P", "state": "s",
                                                "historyLineCount": 1, "historyTailStep": None}], "job_id": "j1"}),
            ("update-run", {"source_project": "P", "source_run_name": "r", "status": "failed",
                            "velmora_external_id": "x", "preserve_imported_run_on_cancel": False, "job_id": "j1"}),
            ("enqueue-run-cleanup", {"source_project": "P", "external_id": "x", "source_run_name": "r",
                                     "job_id": "j1"}),
        ]
        for action, body in bad:
            assert post(cp, action, body)[0] == 400, action
        assert len(cp.violations) == len(bad)
        good_terminal = {"source_project": "P", "source_run_name": "r", "status": "cancelled",
                         "velmora_external_id": "x", "segments_discovered": 1, "segments_completed": 0,
                         "media_discovered": 0, "media_completed": 0, "current_step": 0, "error": "e",
                         "preserve_imported_run_on_cancel": True, "job_id": "j1"}
        assert post(cp, "update-run", good_terminal)[0] == 200
        assert cp.runs["x"]["status"] == "cancelled"
        assert post(cp, "/api/stop", {"run_id": "x"})[0] == 200 and cp.stops == [{"run_id": "x"}]


def test_registry_answers_lookups_across_jobs_and_heartbeats_cancel():
    with FakeControlPlane(key=KEY) as cp:
        cp.add_job("j1")
        cp.cancel_on_heartbeat("j1", 2)
        post(cp, "claim", {"job_id": "j1"})
        assert post(cp, "heartbeat", {"job_id": "j1"})[1] == {"cancelRequested": False}
        assert post(cp, "heartbeat", {"job_id": "j1"})[1] == {"cancelRequested": True}
        runs = [run("a"), run("b"), run("c")]
        assert post(cp, "lookup-existing-runs", {"runs": runs, "job_id": "j1"})[1] == [None, None, None]
        upsert = [{"sourceProject": "P", "sourceRunName": r["sourceRunName"], "displayName": "d", "status": "queued",
                   "velmoraExternalId": r["velmoraExternalId"], "historyLineCount": 10} for r in runs]
        assert post(cp, "upsert-runs", {"runs": upsert, "job_id": "j1"})[0] == 200
        for name, status in (("a", "completed"), ("b", "failed")):
            body = {"source_project": "P", "source_run_name": name, "status": status,
                    "velmora_external_id": "x-" + name, "job_id": "j1"}
            assert post(cp, "update-run", body)[0] == 200
        # A second job over the same runs: a is up to date (or stale once W&B
        # has more history), b failed, c was left queued by a dead worker.
        cp.add_job("j2")
        post(cp, "claim", {"job_id": "j2"})
        _, answer = post(cp, "lookup-existing-runs", {"runs": [run("a"), run("b"), run("c"), run("d"),
                                                               run("a", history=11)], "job_id": "j2"})
        assert answer == [{"externalId": "x-a", "decision": "skip_up_to_date"},
                          {"externalId": "x-b", "decision": "retry_failed"},
                          {"externalId": "x-c", "decision": "retry_failed"}, None,
                          {"externalId": "x-a", "decision": "replace_existing"}]
        assert cp.violations == []
