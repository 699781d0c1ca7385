"""A run's metric definitions go up from a temporary file as they are made:
a run.json of 87 KiB whose 1,030 definitions name one 65,000-character step
metric makes a `/ingest/config` body of 67 MB, yet sixteen such runs
imported at once cost no more than eight times their run.json files and
64 MiB over runs without definitions; the bodies are the definitions'
compact text, byte for byte; `--inspect` shows them laid out as they are
made; and nothing of the bodies is left in the temporary folder."""
import hashlib
import json
import os
import shutil

import pytest

from fake_ingest import FakeIngest
from peak_memory import measured_run
from test_import_wandb import API_KEY, FIX
from test_import_wandb_metadata import manifest_export, manifest_text, write

RUNS = 16
STEP = "s" * 65_000
METRICS = 1_030


def definitions_config():
    """W&B's metric entries: the step metric first, then metrics that each
    name it, with a summary."""
    entries = [{"1": STEP}] + [{"1": "m%04d" % i, "5": 1, "7": [1]} for i in range(METRICS)]
    return json.dumps({"_wandb": {"value": {"m": entries}}}, separators=(",", ":"))


def definitions_text():
    defs = {"m%04d" % i: {"step_metric": STEP, "summary": "min"} for i in range(METRICS)}
    return json.dumps(defs, separators=(",", ":"))


def assert_body(body, config, defs):
    """A body the fake kept as its digest is the run's config body of the
    texts `config` and `defs`, byte for byte."""
    run_id = body["head"].split('"')[3]
    want = b'{"run_id":' + json.dumps(run_id).encode() + b',"config":' + config + b',"metric_definitions":' + defs + b"}"
    assert (body["size"], body["sha256"]) == (len(want), hashlib.sha256(want).hexdigest()), body["head"]


def imported(root, tmp):
    """Peak KiB of the pipeline import of `root` at --concurrency 20, and
    the config bodies the fake saw (digests)."""
    ingest = FakeIngest()
    ingest.set_valid_keys([API_KEY])
    ingest.digested_paths = {"/ingest/config"}
    os.makedirs(tmp, exist_ok=True)
    try:
        peak, status, out, err = measured_run(
            ["import", "wandb", root, "--api-key", API_KEY, "--concurrency", "20"],
            {"VELMORA_HOST": ingest.url, "TMPDIR": tmp}, timeout=600)
        assert status == 0, err[-2000:]
        assert "Runs: %d/%d succeeded, 0 failed" % (RUNS, RUNS) in out, out[-2000:]
        return peak, list(ingest.configs)
    finally:
        ingest.stop()


def test_sixteen_runs_of_long_definitions_stay_within_eight_times_their_files(tmp_path):
    manifest_export(str(tmp_path / "plain"), RUNS, "{}")
    base, none_sent = imported(str(tmp_path / "plain"), str(tmp_path / "tmp-plain"))
    assert none_sent == []
    shutil.rmtree(tmp_path / "plain")
    config = definitions_config()
    assert 80 << 10 <= len(config) <= 95 << 10, len(config)
    sizes = manifest_export(str(tmp_path / "defs"), RUNS, config)
    peak, sent = imported(str(tmp_path / "defs"), str(tmp_path / "tmp-defs"))
    defs = definitions_text().encode()
    assert len(defs) > 60_000_000
    assert len(sent) == RUNS
    for body in sent:
        assert_body(body, b"{}", defs)
    # Every body's file went with its run.
    assert os.listdir(tmp_path / "tmp-defs") == []
    bound = base + 8 * sum(sizes) // 1024 + (64 << 10)
    assert peak <= bound, (peak, base, bound)


def test_inspect_lays_out_the_definitions_as_made(tmp_path):
    root = str(tmp_path / "export")
    run_dir = os.path.join(root, "proj", "r1")
    os.makedirs(run_dir)
    shutil.copy(os.path.join(FIX, "history_0.parquet"), run_dir)
    entries = [{"1": "st\u00e9p\n"}, {"1": "c", "7": [9, 4]}, {"1": "a\"b", "7": [5]}, {"1": "a\"b", "5": 1, "7": [2]}]
    write(os.path.join(run_dir, "run.json"), manifest_text("r1", json.dumps({"_wandb": {"m": entries}})))
    peak, status, out, err = measured_run(["import", "wandb", root, "--inspect"], {})
    assert status == 0, err
    want = {"c": {"step_metric": None, "summary": "best"}, "a\"b": {"step_metric": "st\u00e9p\n", "summary": "max"}}
    shown = json.dumps(want, indent=2, ensure_ascii=False).replace("\n", "\n      ")
    assert '      "metric_definitions": %s,\n      "config_bytes": ' % shown in out, out


# A body of a few hundred KiB, past the buffer it is written through.
@pytest.mark.parametrize("first", [
    503,
    {"close": True},
    {"status": 307, "headers": {"Location": "/ingest/config"}},
], ids=["retried", "connection-dropped", "redirected"])
def test_each_attempt_sends_the_whole_body_again(tmp_path, first):
    entries = [{"1": "step-" + "x" * 1000}] + [{"1": "m%04d" % i, "5": 1, "7": [2]} for i in range(300)]
    root = str(tmp_path / "export")
    manifest_export(root, 1, json.dumps({"_wandb": {"m": entries}, "lr": 0.5}))
    ingest = FakeIngest()
    ingest.set_valid_keys([API_KEY])
    ingest.digested_paths = {"/ingest/config"}
    ingest.script("/ingest/config", first)
    try:
        _, status, out, err = measured_run(["import", "wandb", root, "--api-key", API_KEY], {"VELMORA_HOST": ingest.url})
        assert status == 0, err[-2000:]
        posted = [r.json for r in ingest.requests_to("/ingest/config")]
    finally:
        ingest.stop()
    defs = json.dumps({"m%04d" % i: {"step_metric": "step-" + "x" * 1000, "summary": "max"} for i in range(300)},
                      separators=(",", ":")).encode()
    assert len(posted) == 2
    for body in posted:
        assert_body(body, b'{"lr":0.5}', defs)
