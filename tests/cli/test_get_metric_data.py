"""Metric data: `get metric-summary`, `get metric`, `get metrics` and
`export velmora` against the fake metrics service: the queries and their
paging, the tables, and the service's bytes written unchanged."""
import json
import os
import resource
import signal
import subprocess
import tempfile
import threading

import pytest

from read_api_env import API_KEY, fake, module_fake, run  # noqa: F401 (fixtures)

ORACLE = os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "tests", "oracle")


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory() as d:
        yield d


def summary(step_key="current_step", step=100000, run_id="r1", **extra):
    return {"body": {run_id: {step_key: step, **extra}}}


def rows(*steps):
    return [{"step": s, "value": s / 4, "wall_time": f"t{s}", "extra": 1} for s in steps]


def test_metric_text_pages_and_table(fake):
    fake.route("POST", "/v1/metrics/summary", summary())
    fake.route("POST", "/v1/metrics/query", pages={
        None: {"body": {"data": rows(1, 2), "continuation": "t1"}},
        "t1": {"body": {"data": rows(3, 4, 5), "continuation": "t2"}},
        "t2": {"body": {"data": [], "continuation": None}},
    })
    r = run(["get", "metric", "r1", "loss"], fake)
    assert r.status == 0, r.err
    paths = [q.raw_path for q in fake.requests]
    assert paths == ["/m/v1/metrics/summary"] + ["/m/v1/metrics/query"] * 3
    assert fake.requests[0].body == b'{"run_ids":["r1"]}'
    base = '{"runs":["r1"],"format":"json","metrics":["loss"],"resolution":"raw"'
    assert [q.body.decode() for q in fake.requests[1:]] == [
        base + "}", base + ',"continuation":"t1"}', base + ',"continuation":"t2"}']
    assert all(q.header("Authorization") == "Bearer " + API_KEY for q in fake.requests)
    lines = r.text.splitlines()
    assert lines[:3] == ["Metric: loss (resolution: raw)", "STEP       VALUE           WALL_TIME", "-" * 45]
    assert lines[3] == "{:<10} {:<15} {}".format(1, "0.250000", "t1")
    assert len(lines) == 8
    assert r.err == "\n5 datapoints\n"


@pytest.mark.parametrize("reply,resolution", [
    (summary(step=100001), "bucketed"),
    (summary(step_key="currentStep", step=0, current_step=-1), "raw"),
])
def test_auto_resolution_from_the_current_step(fake, reply, resolution):
    fake.route("POST", "/v1/metrics/summary", reply)
    fake.route("POST", "/v1/metrics/query", {"body": {"data": []}})
    r = run(["get", "metric", "r1", "loss", "--format", "json"], fake)
    assert r.status == 0, r.err
    assert fake.requests[1].json()["resolution"] == resolution
    assert r.text == json.dumps({"metric": "loss", "resolution": resolution, "datapoints": []}, indent=2) + "\n"


def test_metric_json_keeps_only_point_members(fake, workdir):
    fake.route("POST", "/v1/metrics/query", {"body": {"data": [
        {"max_value": 3, "step": 1, "value": None, "other": 2, "min_value": 0}]}})
    r = run(["get", "metric", "r1", "loss", "--resolution", "bucketed", "--format", "json", "-o", "s.json",
             "--limit", "7", "--after-step", "3"], fake, cwd=workdir)
    assert r.status == 0, r.err
    assert [q.raw_path for q in fake.requests] == ["/m/v1/metrics/query"]  # no summary for an explicit resolution
    assert fake.requests[0].body == (b'{"runs":["r1"],"format":"json","metrics":["loss"],"resolution":"bucketed",'
                                     b'"step_range":{"after":3},"limit":7}')
    text = open(os.path.join(workdir, "s.json")).read()
    assert text == json.dumps({"metric": "loss", "resolution": "bucketed", "datapoints": [
        {"step": 1, "value": None, "min_value": 0, "max_value": 3}]}, indent=2)
    assert r.err == f"Wrote {len(text)} bytes to s.json\n"


@pytest.mark.parametrize("pages,message", [
    ({None: {"body": {"data": [], "continuation": "t1"}}},
     "Invalid JSON metrics response: pagination did not advance for continuation t1"),
    ({None: {"body": {"data": [1], "continuation": "t1"}}, "t1": {"body": {"data": [2], "continuation": "t1"}}},
     "Invalid JSON metrics response: pagination did not advance for continuation t1"),
    ({None: {"body": {"data": {}}}}, "Invalid JSON metrics response: missing data array"),
    ({None: {"body": {"rows": []}}}, "Invalid JSON metrics response: missing data array"),
    ({None: {"body": {"data": [1], "continuation": 5}}},
     "Invalid JSON metrics response: continuation must be a string"),
    ({None: {"body": {"data": [1], "continuation": False}}},
     "Invalid JSON metrics response: continuation must be a string"),
    ({None: {"body": {"data": [1, 2]}}}, "Metrics query response contained a non-object row"),
    ({None: {"status": 599, "body": "slow down"}}, "API error 599 <unknown status code>: slow down"),
    ({None: {"body": ""}}, "Invalid JSON response: "),
])
def test_paging_errors(fake, pages, message):
    fake.route("POST", "/v1/metrics/query", pages=pages)
    r = run(["get", "metric", "r1", "loss", "--resolution", "raw"], fake)
    assert r.status == 1
    assert r.err.startswith('Error: "' + message), r.err
    assert r.text == ""


@pytest.mark.parametrize("reply,message", [
    ({"body": {}}, "Metrics summary response did not include run 'r1'"),
    (summary(step_key="currentStep", step=7.5),
     "Run response did not include query_current_step/queryCurrentStep/current_step/currentStep"),
    ({"status": 401, "body": "unauthorized"}, "API error 401 Unauthorized: unauthorized"),
])
def test_summary_errors(fake, reply, message):
    fake.route("POST", "/v1/metrics/summary", reply)
    r = run(["get", "metric", "r1", "loss"], fake)
    assert (r.status, r.err) == (1, f'Error: "{message}"\n')
    assert fake.requests_to("/v1/metrics/query") == []


# A NUL byte is no JSON wherever it stands: a reply that is JSON up to one
# is refused, and the error says where, whoever reads the reply (the pager
# from its file, a reply read in place).
# The library's words for a stray byte, with what it last read up to the NUL.
def nul_at(column, last_read, expected=None):
    words = ("Invalid JSON response: parse error at line 1, column %d: syntax error while parsing value - "
             "invalid literal; last read: '%s<U+0000>'" % (column, last_read))
    return words + ("; expected " + expected if expected else "")


@pytest.mark.parametrize("args,path,body,message", [
    (["get", "metrics", "--runs", "r1"], "/v1/metrics/query", b'{"data":[{"step":1}]}\x00x',
     nul_at(22, "1}]}", "end of input")),
    (["get", "metrics", "--runs", "r1"], "/v1/metrics/query", b'{"data":[{"step":1},\x00]}',
     nul_at(21, "1},")),
    (["get", "metric", "r1", "loss", "--resolution", "raw"], "/v1/metrics/query", b'{"data":[]}\x00',
     nul_at(12, '\\"data\\":[]}', "end of input")),
    (["get", "metric-summary", "r1"], "/v1/metrics/summary", b'{"r1":{"metric_names":[]}}\x00',
     nul_at(27, '\\"metric_names\\":[]}}', "end of input")),
    (["get", "runs"], "/v1/metadata/runs", b'{"data":[]} \x00', nul_at(13, '\\"data\\":[]} ', "end of input")),
])
def test_a_reply_with_a_nul_byte_is_refused_at_its_place(fake, args, path, body, message):
    fake.route("GET" if path.startswith("/v1/metadata") else "POST", path, {"body": body})
    r = run(args, fake)
    assert (r.status, r.err, r.text) == (1, f'Error: "{message}"\n', "")


def test_invalid_resolution_and_text_output_fail_before_any_request(fake):
    r = run(["get", "metric", "r1", "loss", "--resolution", "Raw"], fake)
    assert r.err == "Error: \"Invalid resolution 'Raw'. Expected 'auto', 'raw', or 'bucketed'\"\n"
    r = run(["get", "metric", "r1", "loss", "-o", "x"], fake)
    assert r.err == "Error: \"`--output` is not supported with `--format text`.\"\n"
    assert fake.requests == []


def test_metric_summary_lines_and_fallbacks(fake):
    fake.route("POST", "/v1/metrics/summary", {"body": {"r1": {
        "metricNames": ["loss", 3, "acc", "lr"],
        "latest_metrics": {"loss": 0.5, "acc": "x"},
        "summaryStats": {"loss": {"count": 3}, "acc": {"last": 1, "min": 0, "max": 2, "mean": 1.5}, "lr": 4}}}})
    r = run(["get", "metric-summary", "r1"], fake)
    assert r.status == 0, r.err
    assert r.text == "  loss: last=0.5 count=3\n  acc: last=1 min=0 max=2 mean=1.5\n  lr\n"
    fake.reset()
    fake.route("POST", "/v1/metrics/summary", {"body": {"r1": {"metric_names": []}}})
    r = run(["get", "metric-summary", "r1"], fake)
    assert (r.text, r.err) == ("", "No metrics found for run r1.\n")
    fake.reset()
    fake.route("POST", "/v1/metrics/summary", {"body": {"r1": {"metric_names": "loss"}}})
    r = run(["get", "metric-summary", "r1"], fake)
    assert r.text == '{\n  "metric_names": "loss"\n}\n'


PARQUET = b"PAR1\x00\x01binary\xff\xfe payload\nPAR1"


@pytest.mark.parametrize("args,target", [
    (["get", "metrics", "--runs", "r1", "--format", "parquet"], "metrics_query.parquet"),
    (["get", "metrics", "--runs", "r1", "--format", "arrow"], "metrics_query.arrow"),
    (["get", "metric", "r1", "train/loss (avg)", "--format", "arrow_stream", "--resolution", "raw"],
     "metric_train_loss_avg.arrows"),
    (["get", "metric", "r1", "///", "--format", "parquet", "--resolution", "raw"], "metric_output.parquet"),
    (["export", "velmora", "r1"], "metrics_export.parquet"),
    (["export", "velmora", "r1", "--format", "csv"], "metrics_export.csv"),
    (["export", "velmora", "r1", "--format", "json"], "metrics_export.json"),
    (["export", "velmora", "r1", "--format", "arrow_stream"], "metrics_export.arrows"),
    (["export", "velmora", "r1", "--format", "feather"], "metrics_export.feather"),
])
def test_service_bytes_written_unchanged(fake, workdir, args, target):
    payload = {"body": {"data": [{"step": 1}]}} if args[-1] == "json" else {"body": PARQUET}
    fake.route("POST", "/v1/metrics/query", payload)
    r = run(args, fake, cwd=workdir)
    assert r.status == 0, r.err
    data = open(os.path.join(workdir, target), "rb").read()
    expected = b'{"data":[{"step":1}],"count":1}' if args[-1] == "json" else PARQUET
    assert data == expected
    assert r.text == ""
    assert r.err.endswith(f"Wrote {len(expected)} bytes to {target}\n")
    assert os.listdir(workdir) == [target]  # no temporary file left beside it
    if "--format" in args:
        assert fake.requests[-1].json()["format"] == args[args.index("--format") + 1]


@pytest.mark.parametrize("args", [
    ["get", "metrics", "--runs", "r1", "--format", "csv"],
    ["get", "metric", "r1", "loss", "--format", "csv", "--resolution", "raw"],
    ["get", "metrics", "--runs", "r1", "--format", "parquet", "-o", "-"],
    ["export", "velmora", "r1", "-o", "-"],
])
def test_standard_output_without_notice(fake, workdir, args):
    fake.route("POST", "/v1/metrics/query", {"body": PARQUET})
    r = run(args, fake, cwd=workdir)
    assert (r.status, r.out, r.err.replace("Exporting 1 run(s) in parquet format...\n", "")) == (0, PARQUET, "")
    assert os.listdir(workdir) == []


def test_metrics_json_pretty_compact_and_file(fake, workdir):
    fake.route("POST", "/v1/metrics/query", pages={
        None: {"body": {"data": [{"step": 1, "value": 0.5}], "continuation": "c"}},
        "c": {"body": {"data": [{"step": 2, "value": 1e16}]}}})
    r = run(["get", "metrics", "--runs", "a,b", "--runs", "c", "--metrics", "loss,acc", "--resolution", "whatever"],
            fake)
    assert r.status == 0, r.err
    assert fake.requests[0].body == (b'{"runs":["a","b","c"],"format":"json","metrics":["loss","acc"],'
                                     b'"resolution":"whatever"}')
    doc = {"data": [{"step": 1, "value": 0.5}, {"step": 2, "value": 1e16}], "count": 2}
    assert json.loads(r.text) == doc
    assert r.text.startswith('{\n  "data": [\n    {\n      "step": 1,')
    r = run(["get", "metrics", "--runs", "a", "-o", "-"], fake)
    assert r.out == b'{"data":[{"step":1,"value":0.5},{"step":2,"value":1e16}],"count":2}'
    r = run(["get", "metrics", "--runs", "a", "-o", "out.json"], fake, cwd=workdir)
    body = open(os.path.join(workdir, "out.json"), "rb").read()
    assert json.loads(body) == doc
    assert r.err == f"Wrote {len(body)} bytes to out.json\n"


def test_export_velmora_runs_notice_and_metric(fake, workdir):
    fake.route("POST", "/v1/metrics/query", {"body": PARQUET})
    r = run(["export", "velmora", "a, b,,c", "train/loss"], fake, cwd=workdir)
    assert r.status == 0, r.err
    assert r.err == f"Exporting 4 run(s) in parquet format...\nWrote {len(PARQUET)} bytes to metrics_export.parquet\n"
    assert fake.requests[0].body == b'{"runs":["a","b","","c"],"format":"parquet","metrics":["train/loss"]}'


@pytest.mark.parametrize("reply,message", [
    ({"status": 401, "body": "unauthorized"}, "API error 401 Unauthorized: unauthorized"),
    ({"status": 599, "body": "x"}, "API error 599 <unknown status code>: x"),
    ({"status": 500}, "API error 500 Internal Server Error: "),
])
def test_failed_export_touches_no_file(fake, workdir, reply, message):
    old = os.path.join(workdir, "metrics_export.parquet")
    with open(old, "wb") as f:
        f.write(b"old content")
    os.utime(old, (1000, 1000))
    fake.route("POST", "/v1/metrics/query", reply)
    r = run(["export", "velmora", "r1"], fake, cwd=workdir)
    assert r.status == 1
    assert r.err == f'Exporting 1 run(s) in parquet format...\nError: "{message}"\n'
    assert open(old, "rb").read() == b"old content"
    assert os.stat(old).st_mtime == 1000
    assert os.listdir(workdir) == ["metrics_export.parquet"]


def test_missing_key_comes_before_the_notice(fake):
    r = run(["export", "velmora", "r1"], fake, env={"VELMORA_API_KEY": None})
    assert r.status == 1
    assert r.err.startswith("Error: \"No API key found for host")
    assert fake.requests == []


def _run_with_file_size_limit(args, fake, cwd, limit):
    import velmora_proc
    from read_api_env import service_env

    def limit_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    p = subprocess.run([velmora_proc.VELMORA_BIN, *args], env=velmora_proc.clean_env(cwd, service_env(fake)),
                       cwd=cwd, capture_output=True, preexec_fn=limit_size, timeout=60)
    return p.returncode, p.stderr.decode()


def test_a_failed_write_keeps_the_previous_file_whole(fake, workdir):
    old = os.path.join(workdir, "metrics_export.parquet")
    with open(old, "wb") as f:
        f.write(b"previous export")
    fake.route("POST", "/v1/metrics/query", {"body": b"x" * 100000})
    status, err = _run_with_file_size_limit(["export", "velmora", "r1"], fake, workdir, 50000)
    assert status == 1
    assert err.endswith('Error: "Failed to write metrics_export.parquet: File too large (os error 27)"\n'), err
    assert open(old, "rb").read() == b"previous export"
    assert sorted(os.listdir(workdir)) == ["metrics_export.parquet"]


@pytest.mark.parametrize("args,target", [
    (["export", "velmora", "r1"], "metrics_export.parquet"),
    (["get", "metrics", "--runs", "r1", "--format", "arrow"], "metrics_query.arrow"),
])
def test_a_reply_cut_short_leaves_the_previous_file_and_nothing_else(fake, workdir, args, target):
    # The reply is written to disk as it arrives: a reply that breaks off
    # must not leave a part of it anywhere.
    old = os.path.join(workdir, target)
    with open(old, "wb") as f:
        f.write(b"previous")
    fake.route("POST", "/v1/metrics/query", {"body": b"z" * (3 << 20), "cut_after": 1 << 20})
    r = run(args, fake, cwd=workdir)
    assert r.status == 1
    assert 'Error: "Failed to read response: request or response body error for url (' in r.err, r.err
    assert open(old, "rb").read() == b"previous"
    assert os.listdir(workdir) == [target]


@pytest.mark.parametrize("args", [
    ["get", "metric", "r1", "loss", "--resolution", "raw"],
    ["get", "metric", "r1", "loss", "--resolution", "raw", "--format", "json"],
    ["get", "metric", "r1", "loss", "--resolution", "raw", "--format", "json", "-o", "s.json"],
])
@pytest.mark.parametrize("second", [
    {"body": '{"data":[' + ",".join(json.dumps(r) for r in rows(*range(3, 60003))) + '], x'},
    {"status": 503, "body": "later"},
    {"body": {"data": rows(4), "continuation": "t1"}},
])
def test_a_series_that_fails_on_a_later_page_shows_nothing(fake, workdir, args, second):
    # The first page's points, and those of the failed page read before its
    # fault, already went into the output: none of them may reach it.
    with open(os.path.join(workdir, "s.json"), "w") as f:
        f.write("previous")
    fake.route("POST", "/v1/metrics/query", pages={
        None: {"body": {"data": rows(1, 2), "continuation": "t1"}},
        "t1": second,
    })
    r = run(args, fake, cwd=workdir)
    assert r.status == 1
    assert r.err.startswith('Error: "'), r.err
    assert "datapoints" not in r.err
    assert r.text == ""
    assert open(os.path.join(workdir, "s.json")).read() == "previous"
    assert os.listdir(workdir) == ["s.json"]


def test_a_large_reply_is_saved_whole_with_the_previous_mode(fake, workdir):
    target = os.path.join(workdir, "big.parquet")
    with open(target, "wb") as f:
        f.write(b"previous")
    os.chmod(target, 0o640)
    payload = os.urandom(1 << 20) * 6 + b"end"
    fake.route("POST", "/v1/metrics/query", {"body": payload})
    r = run(["export", "velmora", "r1", "-o", "big.parquet"], fake, cwd=workdir)
    assert r.status == 0, r.err
    assert r.err.endswith(f"Wrote {len(payload)} bytes to big.parquet\n")
    assert open(target, "rb").read() == payload
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert os.listdir(workdir) == ["big.parquet"]


def test_missing_folder_names_the_file_and_what_failed(fake, workdir):
    fake.route("POST", "/v1/metrics/query", {"body": PARQUET})
    for args, notice in [
        (["export", "velmora", "r1", "-o", "nowhere/out.parquet"], "Exporting 1 run(s) in parquet format...\n"),
        (["get", "metrics", "--runs", "r1", "--format", "parquet", "-o", "nowhere/out.parquet"], ""),
    ]:
        r = run(args, fake, cwd=workdir)
        assert (r.status, r.err) == (
            1, notice + 'Error: "Failed to create nowhere/out.parquet: No such file or directory (os error 2)"\n'), args
        assert os.listdir(workdir) == []


def test_a_fifo_target_is_written_directly(fake, workdir):
    fifo = os.path.join(workdir, "pipe")
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    fake.route("POST", "/v1/metrics/query", {"body": PARQUET})
    r = run(["export", "velmora", "r1", "-o", fifo], fake, cwd=workdir)
    reader.join(timeout=30)
    assert r.status == 0, r.err
    assert got == [PARQUET]
    assert sorted(os.listdir(workdir)) == ["pipe"]


def test_duckdb_reads_the_exported_parquet_with_the_same_rows(fake, workdir):
    served = os.path.join(workdir, "served.parquet")
    subprocess.run(["node", os.path.join(ORACLE, "write_metrics_parquet.mjs"), served, "500"], check=True,
                   cwd=ORACLE, timeout=120)
    payload = open(served, "rb").read()
    fake.route("POST", "/v1/metrics/query", {"body": payload})
    out_dir = os.path.join(workdir, "out")
    os.mkdir(out_dir)
    r = run(["export", "velmora", "run-0,run-1,run-2"], fake, cwd=out_dir)
    assert r.status == 0, r.err
    saved = os.path.join(out_dir, "metrics_export.parquet")
    assert open(saved, "rb").read() == payload
    # (the dump goes through a pipe that node cuts at 128 KiB: a few hundred rows)
    dump = lambda f: subprocess.run(["node", os.path.join(ORACLE, "make_fixtures.mjs"), "--dump", f], check=True,
                                    cwd=ORACLE, capture_output=True, timeout=120).stdout
    original, exported = json.loads(dump(served)), json.loads(dump(saved))
    assert len(exported["rows"]) == 500
    assert exported == original
