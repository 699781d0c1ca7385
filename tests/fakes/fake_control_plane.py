#!/usr/bin/python3
"""A local fake of the platform's control plane for import jobs.

Standard library only. It binds 127.0.0.1 on a free port and answers every
job action (POST /api/internal/wandb/import-job/<action>) and the two plain
paths /api/snapshot and /api/stop. It checks the Bearer key, that "job_id"
is the last key of every action body, and the key order of every record; a
body that breaks a rule gets 400 and the reason is kept in `violations`.
Every request is recorded.

In pytest (tests/fakes is on sys.path):

    from fake_control_plane import FakeControlPlane
    with FakeControlPlane(key="exec-key") as cp:
        cp.add_job("job-1", entity="E", projects=["P"], wandb_base_url=..., ...)
        cp.script("heartbeat", 503, 503, 200)        # then normal again
        cp.script("update-run", {"status": 200, "raw": ""})   # empty body
        cp.script("claim", {"delay": 2.0})           # answers late
        cp.script("upsert-runs", {"close": True})    # drops the connection
        cp.cancel_on_heartbeat("job-1", 3)           # 3rd heartbeat cancels
        cp.decide("P", "run-a", "skip_up_to_date", "wandbimp_x")  # fixed answer
        cp.requests, cp.requests_to("heartbeat"), cp.violations
        cp.jobs["job-1"]["status"], cp.runs[external_id], cp.events

A script step is a status code or a dict with any of:
    status   reply status (None: the normal one)
    body     a JSON reply body instead of the normal one
    raw      a text reply body sent as it is ("" for an empty body)
    delay    seconds to wait before replying (the request is recorded first)
    gate     a name: the reply waits until cp.open_gate(name) (or the fake
             stops); the request is recorded first
    close    close the connection without a reply
    unchecked  answer 200 {"ok": true} without checking or acting on the body
A 2xx step still applies the action's normal effects. Endpoints are the
action names, and "snapshot" and "stop" for the plain paths.

Lookups are answered from a registry of earlier imports that outlives jobs
(reset() clears it): a run whose last status was "completed" or
"completed_with_warnings" is "skip_up_to_date", or "replace_existing" when
the request's historyLineCount is larger than at that import; a run known in
any other state (queued, in progress, failed, cancelled) is "retry_failed";
an unknown run is null. decide() fixes the answer for one run.

As a process (C++ tests, shell):
    /usr/bin/python3 tests/fakes/fake_control_plane.py --port-file F [--key K]
writes its port to F once it listens, serves until SIGTERM, and answers:
    GET  /_fake/requests   recorded requests ("body" text, "json")
    GET  /_fake/state      jobs, runs, events, registry, violations
    POST /_fake/reset      forgets everything (registry included)
    POST /_fake/job        {"job_id", "claim": reply} or {"job_id", "entity",
                           "projects", "runNames", "includeMedia",
                           "maxRunConcurrency", "wandb_api_key",
                           "wandb_base_url", "ingest_base_url", "org_id"}
    POST /_fake/script     {"endpoint", "steps"}
    POST /_fake/heartbeat  {"job_id", "cancel_on": N}
    POST /_fake/cancel     {"job_id"}: every later heartbeat asks to cancel
    POST /_fake/decide     {"sourceProject", "sourceRunName", "decision", "externalId"}
"""

import argparse
import itertools
import json
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from fake_serve import JsonHandler, LocalFake, RecordedRequest, serve_until_stopped

ACTION_PREFIX = "/api/internal/wandb/import-job/"
ACTIONS = ("claim", "heartbeat", "lookup-existing-runs", "upsert-runs", "update-run", "enqueue-run-cleanup",
           "events", "fail", "complete", "cancelled")
PLAIN = {"/api/snapshot": "snapshot", "/api/stop": "stop"}

EVENT_KEYS = ["level", "scope", "sourceProject", "runName", "message", "data"]
LOOKUP_KEYS = ["sourceProject", "sourceRunName", "sourceNodeId", "velmoraExternalId", "state", "historyLineCount",
               "historyTailStep"]
LOOKUP_REQUIRED = {"sourceProject", "sourceRunName", "state", "historyLineCount", "historyTailStep"}
UPSERT_KEYS = ["sourceProject", "sourceRunName", "sourceNodeId", "displayName", "status", "velmoraExternalId",
               "segmentsDiscovered", "segmentsCompleted", "mediaDiscovered", "mediaCompleted", "currentStep",
               "historyLineCount", "historyTailStep", "fileCount", "mediaProbe", "sampledMediaTypes", "error"]
UPSERT_REQUIRED = {"sourceProject", "sourceRunName", "displayName", "status"}
RUN_ID_KEYS = ["source_project", "source_run_name", "status", "velmora_external_id"]
PROGRESS_KEYS = RUN_ID_KEYS + ["segments_discovered", "segments_completed", "media_discovered", "media_completed",
                               "current_step"]
INIT_KEYS = ["source_project", "source_run_name", "display_name", "source_node_id", "status", "velmora_external_id"]
CLEANUP_KEYS = ["external_id", "source_project", "source_run_name"]
DONE = ("completed", "completed_with_warnings")
_conn_ids = itertools.count(1)


class Violation(Exception):
    pass


def _is_subsequence(keys, order):
    it = iter(order)
    return all(k in it for k in keys)


def _check_record(what, rec, order, required):
    if not isinstance(rec, dict):
        raise Violation("%s is not an object" % what)
    keys = list(rec)
    if not _is_subsequence(keys, order):
        raise Violation("%s keys out of order or unknown: %s" % (what, keys))
    missing = [k for k in order if k in required and k not in rec]
    if missing:
        raise Violation("%s lacks %s" % (what, missing))


def _check_update_run(body):
    keys = list(body)
    if keys == INIT_KEYS:
        if body["status"] != "initializing":
            raise Violation("initializing body with status %r" % body["status"])
        return
    if keys[:4] != RUN_ID_KEYS:
        raise Violation("update-run keys out of order: %s" % keys)
    rest = keys[4:]
    if rest[:5] == PROGRESS_KEYS[4:]:
        rest = rest[5:]
    elif rest and rest[0] in PROGRESS_KEYS[4:]:
        raise Violation("update-run progress keys incomplete or out of order: %s" % keys)
    if rest[:1] == ["error"]:
        rest = rest[1:]
    if rest[:1] == ["preserve_imported_run_on_cancel"]:
        if body["preserve_imported_run_on_cancel"] is not True:
            raise Violation("preserve_imported_run_on_cancel sent without true")
        rest = rest[1:]
    if rest:
        raise Violation("update-run has unexpected keys: %s" % keys)


@dataclass
class Request(RecordedRequest):
    path: str
    endpoint: str
    headers: list
    body: bytes
    conn: int
    at: float = field(default_factory=time.time)

    def to_json(self):
        out = {"path": self.path, "endpoint": self.endpoint, "headers": [[n, v] for n, v in self.headers],
               "conn": self.conn, "at": self.at}
        try:
            out["body"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            out["body"] = None
        out["json"] = self.json
        return out


class FakeControlPlane(LocalFake):
    def __init__(self, key="executor-key"):
        self._lock = threading.RLock()
        self.key = key
        self.reset()
        handler = type("H", (_Handler,), {"fake": self})
        self._serve(handler)

    def reset(self):
        with self._lock:
            self.generation = getattr(self, "generation", 0) + 1
            self.requests = []
            self.violations = []
            self._scripts = {}
            self._gates = {}
            self.jobs = {}       # job_id -> {"claim", "claimed", "status", "error", "heartbeats", "cancel_on"}
            self.runs = {}       # external_id -> {"updates": [body], "status", "source_project", ...}
            self.events = []     # (job_id, event)
            self.upserts = []    # (job_id, run record)
            self.cleanups = []   # (job_id, body)
            self.snapshots = []
            self.stops = []
            self.registry = {}   # (project, run name) -> {"externalId", "status", "historyLineCount"}
            self.decisions = {}  # (project, run name) -> (decision, external id)

    # -- set-up ----------------------------------------------------------------
    def add_job(self, job_id, claim=None, entity="E", projects=("P",), runNames=None, includeMedia=False,
                maxRunConcurrency=1, wandb_api_key="wandb-key", wandb_base_url="http://127.0.0.1:1",
                ingest_base_url="http://127.0.0.1:1", org_id="org_test", **extra_config):
        if claim is None:
            config = {"entity": entity, "projects": list(projects)}
            if runNames is not None:
                config["runNames"] = list(runNames)
            config.update({"includeMedia": includeMedia, "maxRunConcurrency": maxRunConcurrency})
            config.update(extra_config)
            claim = {"job": {"id": job_id, "config": config},
                     "connection": {"wandb_api_key": wandb_api_key, "wandb_base_url": wandb_base_url,
                                    "wandb_entity": entity},
                     "ingest_base_url": ingest_base_url, "org_id": org_id}
        with self._lock:
            self.jobs[job_id] = {"claim": claim, "claimed": False, "status": "pending", "error": None,
                                 "heartbeats": 0, "cancel_on": None, "cancel": False}

    def script(self, endpoint, *steps):
        with self._lock:
            self._scripts.setdefault(endpoint, []).extend(steps)

    def _gate(self, name):
        with self._lock:
            return self._gates.setdefault(name, threading.Event())

    def open_gate(self, name):
        """Lets the replies held at the gate `name` go, and those that come later."""
        self._gate(name).set()

    def cancel_on_heartbeat(self, job_id, n):
        with self._lock:
            self.jobs[job_id]["cancel_on"] = n

    def cancel(self, job_id):
        with self._lock:
            self.jobs[job_id]["cancel"] = True

    def decide(self, project, run_name, decision, external_id):
        with self._lock:
            self.decisions[(project, run_name)] = (decision, external_id)

    # -- reading ---------------------------------------------------------------
    def requests_to(self, endpoint):
        with self._lock:
            return [r for r in self.requests if r.endpoint == endpoint]

    def state(self):
        with self._lock:
            return {
                "jobs": {k: {kk: vv for kk, vv in v.items()} for k, v in self.jobs.items()},
                "runs": self.runs,
                "events": [{"job_id": j, "event": e} for j, e in self.events],
                "upserts": [{"job_id": j, "run": r} for j, r in self.upserts],
                "cleanups": [{"job_id": j, "body": b} for j, b in self.cleanups],
                "snapshots": self.snapshots, "stops": self.stops,
                "registry": [{"sourceProject": p, "sourceRunName": n, **v} for (p, n), v in self.registry.items()],
                "violations": self.violations,
            }

    # -- actions ---------------------------------------------------------------
    def _next_step(self, endpoint):
        with self._lock:
            steps = self._scripts.get(endpoint)
            if not steps:
                return None
            step = steps.pop(0)
            return {"status": step} if isinstance(step, int) else dict(step)

    def _lookup(self, run):
        key = (run["sourceProject"], run["sourceRunName"])
        if key in self.decisions:
            decision, ext = self.decisions[key]
            return None if decision is None else {"externalId": ext, "decision": decision}
        known = self.registry.get(key)
        if known is None:
            return None
        if known["status"] in DONE:
            newer = run.get("historyLineCount", 0) > known.get("historyLineCount", 0)
            return {"externalId": known["externalId"], "decision": "replace_existing" if newer else "skip_up_to_date"}
        return {"externalId": known["externalId"], "decision": "retry_failed"}

    def _record_run(self, project, run_name, external_id, status, body=None, history_lines=None):
        run = self.runs.setdefault(external_id, {"source_project": project, "source_run_name": run_name,
                                                 "status": None, "updates": []})
        run["status"] = status
        if body is not None:
            run["updates"].append(body)
        entry = self.registry.setdefault((project, run_name), {"externalId": external_id, "status": status,
                                                               "historyLineCount": 0})
        entry["externalId"] = external_id
        entry["status"] = status
        if history_lines is not None:
            entry["historyLineCount"] = history_lines

    def action(self, name, body):
        """(status, reply) of one action whose body passed the checks."""
        job_id = body["job_id"]
        job = self.jobs.get(job_id)
        if job is None:
            return 404, {"error": "Import job not found"}
        if name == "claim":
            if job["claimed"]:
                return 409, {"error": "Import job has already been claimed"}
            job["claimed"] = True
            job["status"] = "running"
            return 200, job["claim"]
        if not job["claimed"]:
            return 409, {"error": "Import job has not been claimed"}
        if name == "heartbeat":
            job["heartbeats"] += 1
            cancel = job["cancel"] or (job["cancel_on"] is not None and job["heartbeats"] >= job["cancel_on"])
            return 200, {"cancelRequested": bool(cancel)}
        if name == "lookup-existing-runs":
            return 200, [self._lookup(r) for r in body["runs"]]
        if name == "upsert-runs":
            for r in body["runs"]:
                self.upserts.append((job_id, r))
                if r.get("velmoraExternalId"):
                    self._record_run(r["sourceProject"], r["sourceRunName"], r["velmoraExternalId"], r["status"],
                                     history_lines=r.get("historyLineCount"))
            return 200, {"ok": True, "upserted": len(body["runs"])}
        if name == "update-run":
            b = {k: v for k, v in body.items() if k != "job_id"}
            self._record_run(b["source_project"], b["source_run_name"], b["velmora_external_id"], b["status"], b)
            return 200, {"ok": True}
        if name == "enqueue-run-cleanup":
            self.cleanups.append((job_id, {k: v for k, v in body.items() if k != "job_id"}))
            return 200, {"ok": True}
        if name == "events":
            self.events.append((job_id, body["events"][0]))
            return 200, {"ok": True}
        if name == "fail":
            job["status"], job["error"] = "failed", body["error"]
        elif name == "complete":
            job["status"] = "completed"
        elif name == "cancelled":
            job["status"] = "cancelled"
        return 200, {"ok": True}

    def check_action_body(self, name, body):
        if not isinstance(body, dict):
            raise Violation("%s body is not an object" % name)
        keys = list(body)
        if not keys or keys[-1] != "job_id" or not isinstance(body["job_id"], str):
            raise Violation("%s body does not end with a string job_id: %s" % (name, keys))
        keys = keys[:-1]
        if name in ("claim", "heartbeat", "complete", "cancelled"):
            if keys:
                raise Violation("%s body has keys %s" % (name, keys))
        elif name == "fail":
            if keys != ["error"] or not isinstance(body["error"], str):
                raise Violation("fail body keys %s" % keys)
        elif name == "events":
            if keys != ["events"] or not isinstance(body["events"], list) or len(body["events"]) != 1:
                raise Violation("events body must carry exactly one event")
            ev = body["events"][0]
            if not isinstance(ev, dict) or list(ev) != EVENT_KEYS:
                raise Violation("event keys %s" % (list(ev) if isinstance(ev, dict) else ev))
        elif name == "lookup-existing-runs":
            if keys != ["runs"] or not isinstance(body["runs"], list) or not 1 <= len(body["runs"]) <= 100:
                raise Violation("lookup body must carry 1 to 100 runs")
            for r in body["runs"]:
                _check_record("lookup run", r, LOOKUP_KEYS, LOOKUP_REQUIRED)
        elif name == "upsert-runs":
            if keys != ["runs"] or not isinstance(body["runs"], list) or not body["runs"]:
                raise Violation("upsert body must carry runs")
            for r in body["runs"]:
                _check_record("upsert run", r, UPSERT_KEYS, UPSERT_REQUIRED)
        elif name == "update-run":
            _check_update_run({k: v for k, v in body.items() if k != "job_id"})
        elif name == "enqueue-run-cleanup":
            if keys != CLEANUP_KEYS:
                raise Violation("enqueue-run-cleanup keys %s" % keys)


class _Handler(JsonHandler):
    disable_nagle_algorithm = True
    fake = None

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def _dispatch(self):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if url.path.startswith("/_fake/"):
            return self._control(url.path, body)
        if url.path.startswith(ACTION_PREFIX):
            endpoint = url.path[len(ACTION_PREFIX):]
        else:
            endpoint = PLAIN.get(url.path)
        req = Request(url.path, endpoint or "", list(self.headers.items()), body, self.conn_id)
        with fake._lock:
            fake.requests.append(req)
        if self.command != "POST" or not endpoint or (endpoint not in ACTIONS and endpoint not in PLAIN.values()):
            return self._send(404, {"error": "not found"})
        step = fake._next_step(endpoint) or {}
        generation = fake.generation
        if step.get("delay"):
            fake._stopping.wait(float(step["delay"]))
        if step.get("gate"):
            gate = fake._gate(step["gate"])
            while not gate.wait(0.05) and not fake._stopping.is_set():
                pass
        # A late reply to a request from before a reset has nothing to act on.
        if step.get("close") or generation != fake.generation:
            return self._drop()
        status = step.get("status")
        if step.get("unchecked"):
            return self._send(200, {"ok": True})
        if status is not None and not 200 <= status < 300:
            return self._send(status, step.get("raw", step.get("body", {"error": "scripted %d" % status})))
        if req.header("Authorization") != "Bearer " + fake.key:
            return self._send(401, {"error": "Unauthorized"})
        data = req.json
        with fake._lock:
            try:
                if endpoint in ACTIONS:
                    fake.check_action_body(endpoint, data)
                    code, reply = fake.action(endpoint, data)
                else:
                    if not isinstance(data, dict):
                        raise Violation("%s body is not an object" % endpoint)
                    (fake.snapshots if endpoint == "snapshot" else fake.stops).append(data)
                    code, reply = 200, {"ok": True}
            except Violation as v:
                fake.violations.append(str(v))
                return self._send(400, {"error": str(v)})
        if "raw" in step:
            reply = step["raw"]
        elif "body" in step:
            reply = step["body"]
        self._send(status or code, reply)

    def _control(self, path, body):
        fake = self.fake

        def add_job(d):
            job_id = d.pop("job_id")
            fake.add_job(job_id, **d)

        return self._control_table(path, body, {
            "/_fake/requests": lambda: [r.to_json() for r in fake.requests],
            "/_fake/state": fake.state,
        }, {
            "/_fake/reset": lambda d: fake.reset(),
            "/_fake/job": add_job,
            "/_fake/script": lambda d: fake.script(d["endpoint"], *d["steps"]),
            "/_fake/heartbeat": lambda d: fake.cancel_on_heartbeat(d["job_id"], d["cancel_on"]),
            "/_fake/cancel": lambda d: fake.cancel(d["job_id"]),
            "/_fake/decide": lambda d: fake.decide(d["sourceProject"], d["sourceRunName"], d.get("decision"),
                                                   d.get("externalId")),
        }, "error")

    do_GET = do_POST = do_PUT = _dispatch


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--key", default="executor-key")
    args = parser.parse_args(argv)
    fake = FakeControlPlane(key=args.key)
    return serve_until_stopped(fake, str(fake.port), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
