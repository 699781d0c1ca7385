"""`velmora import-job wandb` when something is wrong before any run is
imported: the claim, the environment, the claimed URLs, the end actions,
and the error reporting (Sentry) around all of it."""
import json

import pytest



def test_refused_claim_sends_fail_and_reports_the_error(stack):
    stack.add_job("job-1")
    stack.cp.script("claim", {"status": 500, "body": {"error": "database \"down\""}})
    out = stack.run("job-1")
    assert out.status == 1
    message = "Control-plane POST claim failed (500 Internal Server Error): " + json.dumps({"error": 'database "down"'})
    debug = '"' + message.replace("\\", "\\\\").replace('"', '\\"') + '"'
    assert out.stderr.strip().splitlines()[-1] == "Error: " + debug
    fails = stack.cp.requests_to("fail")
    assert len(fails) == 1 and "database" in fails[0].json["error"]
    assert stack.cp.requests_to("heartbeat") == []
    messages = [e["message"] for e in stack.axiom_events()]
    assert any(m.startswith("Failed to claim job: ") for m in messages)
    stack.assert_secrets_kept(out)


def test_duplicate_executor_ends_quietly(stack):
    stack.add_job("job-1")
    first = stack.cp.jobs["job-1"]
    first["claimed"] = True
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert "duplicate executor startup for job job-1" in out.stdout
    assert stack.cp.requests_to("fail") == []
    assert [e["level"] for e in stack.axiom_events()] == ["warn"]


def test_missing_executor_key_is_the_common_error_exit(stack):
    stack.add_job("job-1")
    out = stack.run("job-1", VELMORA_IMPORT_EXECUTOR_API_KEY=None)
    assert out.status == 1
    assert out.stderr.strip() == 'Error: "Missing required environment variable: VELMORA_IMPORT_EXECUTOR_API_KEY"'
    assert stack.cp.requests == []


def test_missing_clickhouse_settings_fail_the_job(stack):
    stack.add_job("job-1")
    stack.cp.script("fail", 503)  # the end actions are retried
    out = stack.run("job-1", WANDB_IMPORT_CLICKHOUSE_PASSWORD=None)
    assert out.status == 1
    assert "WANDB_IMPORT_CLICKHOUSE_PASSWORD" in out.stderr
    fails = stack.cp.requests_to("fail")
    assert len(fails) == 2 and "WANDB_IMPORT_CLICKHOUSE_PASSWORD" in fails[1].json["error"]
    assert stack.cp.jobs["job-1"]["status"] == "failed"
    # Nothing is flushed to Axiom on this path, and no key left home.
    assert stack.axiom.requests == []
    assert stack.wandb.requests == [] and stack.ingest.requests == []


@pytest.mark.parametrize("field,url,what", [
    ("ingest_base_url", "http://ingest.example.com", "executor key"),
    ("wandb_base_url", "http://wandb.example.com", "W&B key"),
    ("ingest_base_url", "ftp://127.0.0.1/x", "executor key"),
])
def test_claimed_urls_must_be_safe_for_their_keys(stack, field, url, what):
    stack.add_job("job-1", **{field: url})
    out = stack.run("job-1")
    assert out.status == 1
    assert what in out.stderr
    fails = stack.cp.requests_to("fail")
    assert len(fails) == 1 and field in fails[0].json["error"]
    # Neither key went anywhere but to the control plane.
    assert stack.wandb.requests == [] and stack.ingest.requests == [] and stack.ch.requests == []
    assert stack.cp.requests_to("heartbeat") == []


def test_empty_job_completes_and_end_actions_are_retried(stack):
    stack.add_job("job-1", projects=[])
    stack.cp.script("complete", 503)
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    assert len(stack.cp.requests_to("complete")) == 2
    assert stack.cp.requests_to("fail") == []
    assert stack.axiom_events()[-1]["message"] == "Job completed"
    mode = [e for e in stack.events() if e["scope"] == "job" and "ingest mode" in e["message"]]
    assert mode and mode[0]["data"] == {"ingestMode": "direct-clickhouse-rowbinary",
                                        "clickhouseDatabase": "velmora_test"}
    stack.assert_secrets_kept(out)


def test_complete_that_keeps_failing_is_an_error(stack):
    stack.add_job("job-1", projects=[])
    stack.cp.script("complete", *([503] * 6))
    out = stack.run("job-1")
    assert out.status == 1
    assert any(e["message"].startswith("Failed to complete job: ") for e in stack.axiom_events())


@pytest.mark.parametrize("reply", ["", "OK", '{"ok": tr'])
def test_complete_answered_without_json_is_an_error(stack, reply):
    # A 200 with no JSON value in it does not show that the job was marked
    # complete: the job ends with an error instead of claiming success.
    stack.add_job("job-1", projects=[])
    stack.cp.script("complete", {"status": 200, "raw": reply})
    out = stack.run("job-1")
    assert out.status == 1
    assert "Invalid control-plane response for complete: " in out.stderr.strip().splitlines()[-1]
    assert len(stack.cp.requests_to("complete")) == 1
    assert any(e["message"].startswith("Failed to complete job: Invalid control-plane response for complete: ")
               for e in stack.axiom_events())


def test_cleanup_request_answered_without_json_is_reported(stack):
    from import_job_stack import job_history
    from test_import_job import external_ids, run_node
    stack.wandb.add_run("E", "P", run_node("bad", "finished", history_lines=10))
    stack.wandb.set_history("E", "P", "bad", job_history([{"start": 0, "rows": 10}]))
    stack.wandb.script("storage:" + stack.wandb.history[("E", "P", "bad")][0], *([500] * 20))
    stack.add_job("job-1", projects=["P"])
    stack.cp.script("enqueue-run-cleanup", {"status": 200, "raw": ""})
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    ids = external_ids(stack)
    assert stack.run_statuses(ids["bad"])[-1] == "failed"
    warned = [e for e in stack.events() if e["message"].startswith("Failed to schedule durable cleanup retry: ")]
    assert len(warned) == 1 and warned[0]["level"] == "warning"
    assert "Invalid control-plane response for enqueue-run-cleanup: " in warned[0]["message"]
    assert warned[0]["data"] == {"velmora_external_id": ids["bad"], "sourceProject": "P"}
    assert "failed to schedule durable cleanup for run bad: " in out.stdout


def test_sentry_down_changes_nothing(stack):
    # The job logs nothing at ERROR, so Sentry is not called at all; what
    # an event carries is checked where one can be made (the unit tests).
    stack.add_job("job-1", projects=[])
    stack.sentry.down = True
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    assert stack.sentry.requests == []


@pytest.mark.parametrize("dsn", ["", "not a dsn", "http://key@sentry.example.com/1"])
def test_empty_or_bad_dsn_changes_nothing(stack, dsn):
    stack.add_job("job-1", projects=[])
    out = stack.run("job-1", SENTRY_DSN=dsn)
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    assert stack.sentry.requests == []


def test_wandb_down_during_discovery_fails_the_job(stack):
    from test_import_job import run_node
    stack.wandb.add_run("E", "P", run_node("r1", "finished"))
    stack.wandb.script("graphql:Runs", *([{"close": True}] * 8))
    stack.add_job("job-1", projects=["P"])
    out = stack.run("job-1")
    assert out.status == 1
    fails = stack.cp.requests_to("fail")
    assert len(fails) == 1
    assert any(e["message"].startswith("Run discovery failed: ") for e in stack.axiom_events())
    assert stack.ch.rows["datapoints_raw"] == []
    stack.assert_secrets_kept(out)


def test_wandb_down_during_one_run_fails_only_that_run(stack):
    from import_job_stack import job_history
    from test_import_job import external_ids, run_node
    segs = [{"start": 0, "rows": 10}, {"start": 10, "rows": 10}]
    for name in ("good", "bad"):
        stack.wandb.add_run("E", "P", run_node(name, "finished", history_lines=20))
        stack.wandb.set_history("E", "P", name, job_history(segs))
    bad_keys = stack.wandb.history[("E", "P", "bad")]
    stack.wandb.script("storage:" + bad_keys[1], *([500] * 20))
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=2)
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    ids = external_ids(stack)
    assert stack.run_statuses(ids["bad"])[-1] == "failed"
    assert stack.run_statuses(ids["good"])[-1] == "completed"
    # The failed run's durable cleanup is asked for and its rows are gone.
    assert [c["external_id"] for _, c in stack.cp.cleanups] == [ids["bad"]]
    assert [r for r in stack.ch.rows["datapoints_raw"] if r["run_id"] == ids["bad"]] == []
    assert len([r for r in stack.ch.rows["datapoints_raw"] if r["run_id"] == ids["good"]]) == 40
    failed = [e for e in stack.events() if e["message"].startswith("Import failed: ")]
    assert len(failed) == 1 and failed[0]["level"] == "error"
    assert stack.tmp_leftovers() == []
    stack.assert_secrets_kept(out)


def test_axiom_down_changes_nothing(stack):
    stack.add_job("job-1", projects=[])
    stack.axiom.script(*([{"close": True}] * 10))
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"


def test_wandb_key_stays_with_its_origin(stack):
    # A media file whose authenticated URL is on another host: the download
    # goes there without the W&B key (or not at all), never with it.
    from test_import_job import png_bytes, run_node
    stack.wandb.add_run("E", "P", run_node("m", "finished", fileCount=1))
    stack.wandb.add_file("E", "P", "m", "media/images/x.png", png_bytes(), url="foreign", direct=False)
    stack.add_job("job-1", projects=["P"], includeMedia=True)
    out = stack.run("job-1")
    foreign = [r for r in stack.wandb.requests if r.server == "foreign"]
    for r in foreign:
        assert r.header("Authorization") is None
    stack.assert_secrets_kept(out)
