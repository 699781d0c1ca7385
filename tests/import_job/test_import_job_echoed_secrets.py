"""A service that quotes one of the worker's credentials back in an error
body: the worker fails as it would on any such error, and the credential
reaches neither Axiom, the control plane's events and failure report, the
worker's standard output and error, nor Sentry."""
import pytest

from import_job_stack import CH_PASSWORD, EXECUTOR_KEY, WANDB_BASIC, WANDB_KEY
from test_import_job import run_node


def wandb_echoes_its_key(stack):
    stack.wandb.add_run("E", "P", run_node("r1", "finished"))
    body = {"error": "invalid api key %s (Authorization: Basic %s)" % (WANDB_KEY, WANDB_BASIC)}
    stack.wandb.script("graphql:Runs", *([{"status": 400, "body": body}] * 8))
    stack.add_job("job-1", projects=["P"])
    return "invalid api key <redacted> (Authorization: Basic <redacted>)"


def clickhouse_echoes_its_password(stack):
    body = "Code: 516. DB::Exception: importer: Authentication failed: password %s is incorrect" % CH_PASSWORD
    stack.ch.script("*", *([{"status": 500, "body": body}] * 8))
    stack.add_job("job-1", projects=[])
    return "Authentication failed: password <redacted> is incorrect"


def control_plane_echoes_the_executor_key(stack):
    stack.cp.script("claim", {"status": 500, "body": {"error": "no job for key \"%s\"" % EXECUTOR_KEY}})
    stack.add_job("job-1")
    return 'no job for key \\"<redacted>\\"'


@pytest.mark.parametrize("echo", [wandb_echoes_its_key, clickhouse_echoes_its_password,
                                  control_plane_echoes_the_executor_key])
def test_echoed_credential_leaves_the_process_redacted(stack, echo):
    shown = echo(stack)
    out = stack.run("job-1")
    assert out.status == 1
    # The failure is still reported, with the credential's place marked.
    assert "<redacted>" in out.stderr, out.stderr
    fails = stack.cp.requests_to("fail")
    assert len(fails) == 1 and shown in fails[0].json["error"], fails[0].json
    stack.assert_secrets_kept(out)
