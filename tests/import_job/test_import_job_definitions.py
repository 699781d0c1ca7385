"""The import job builds a run's metric definitions into its
`/ingest/config` body as `import wandb` does, in a temporary file as they
are made: a config of 87 KiB whose 1,030 definitions name one
65,000-character step metric (a body of 67 MB) costs at most eight times
the config and 64 MiB over a run with an empty config, and the body is the
definitions' compact text, byte for byte."""
import hashlib
import json

from test_import_job_config_memory import imported

STEP = "s" * 65_000
METRICS = 1_030


def peak(stack, config):
    stack.ingest.digested_paths = {"/ingest/config"}
    peak, status, _, err = imported(stack, config)
    assert status == 0, err[-2000:]
    assert "Failed" not in err, err[-2000:]
    return peak


def test_long_definitions_go_up_from_a_file_within_eight_times_their_config(stack):
    base = peak(stack, "{}")
    assert stack.ingest.configs == []
    entries = [{"1": STEP}] + [{"1": "m%04d" % i, "5": 1, "7": [1]} for i in range(METRICS)]
    config = json.dumps({"_wandb": {"value": {"m": entries}}}, separators=(",", ":"))
    assert 80 << 10 <= len(config) <= 95 << 10, len(config)
    most = peak(stack, config)
    [body] = stack.ingest.configs
    defs = json.dumps({"m%04d" % i: {"step_metric": STEP, "summary": "min"} for i in range(METRICS)},
                      separators=(",", ":")).encode()
    run_id = body["head"].split('"')[3]
    want = b'{"run_id":' + json.dumps(run_id).encode() + b',"config":{},"metric_definitions":' + defs + b"}"
    assert (body["size"], body["sha256"]) == (len(want), hashlib.sha256(want).hexdigest()), body["head"]
    assert stack.tmp_leftovers() == []
    assert (most - base) * 1024 <= 8 * len(json.dumps(config)) + (64 << 20), (base, most)
