"""`export wandb --execute`: the folder layout, run.json, the checkpoint as
Debian's sqlite3 reads it, failing runs, names that must not escape the
output folder, and reruns."""
import json
import os
import subprocess

from conftest import KEY, duck_reading, history_segments, jq, run_export, sqlite, tree

ALPHA_JSON = """{
  "format_version": 1,
  "source": "wandb",
  "entity": "E",
  "wandb_node_id": "node-alpha",
  "wandb_run_id": "alpha",
  "name": "Alpha run",
  "project": "P",
  "state": "finished",
  "created_at": "2024-01-01T00:00:00Z",
  "runtime_seconds": 3600.0,
  "group": "g",
  "job_type": null,
  "notes": null,
  "config": {
    "lr": 0.001,
    "epochs": 10,
    "_wandb": {
      "t": 1
    },
    "plain": 5
  },
  "summary": {
    "loss": 0.25,
    "_step": 99,
    "acc": 1.5e-7,
    "big": 12345678901234567890
  },
  "tags": [
    "a",
    "b"
  ],
  "system": {
    "host": "h",
    "gpu_count": 2
  },
  "metric_definitions": [
    {
      "name": "loss"
    },
    {
      "name": "acc"
    },
    {
      "name": "big"
    }
  ],
  "files": {
    "history": [
      "history_0.parquet",
      "history_1.parquet"
    ],
    "media": [
      "media/images/a.png",
      "media/..hidden/z.txt",
      "media/tables/t.json"
    ]
  },
  "complete": true
}"""

BAD_NAMES = ["../../x", "..", "", "a/b"]


def make_project(fake):
    fake.add_run("E", "P", {
        "id": "node-alpha", "name": "alpha", "displayName": "Alpha run", "state": "Finished",
        "createdAt": "2024-01-01T00:00:00Z", "heartbeatAt": "2024-01-01T01:00:00.900Z", "group": "g",
        "jobType": "", "notes": "", "tags": ["a", 3, "b"], "historyLineCount": 400,
        "config": '{"lr": {"desc": null, "value": 0.001}, "epochs": {"value": 10}, '
                  '"_wandb": {"desc": null, "value": {"t": 1}}, "plain": 5}',
        "summaryMetrics": '{"loss": 0.25, "_step": 99, "acc": 1.5e-7, "big": 12345678901234567890}'})
    segs = history_segments(2)
    fake.set_history("E", "P", "alpha", segs)
    fake.add_file("E", "P", "alpha", "wandb-metadata.json", b'{"host": "h", "gpu_count": 2}')
    fake.add_file("E", "P", "alpha", "media/images/a.png", b"\x89PNG-bytes")
    fake.add_file("E", "P", "alpha", "media/../escape.txt", b"must not be fetched")
    fake.add_file("E", "P", "alpha", "media/..hidden/z.txt", b"zzz")
    fake.add_file("E", "P", "alpha", "media/a/../../../../outside.txt", b"must not be fetched")
    # Only a presigned URL: its signature must not reach the checkpoint.
    fake.add_file("E", "P", "alpha", "media/tables/t.json", b'{"t": 1}', url="none")
    fake.add_file("E", "P", "alpha", "output.log", b"not media")

    fake.add_run("E", "P", {"id": "node-beta", "name": "beta", "displayName": "", "state": "CRASHED",
                            "createdAt": "2024-01-02T00:00:00", "heartbeatAt": "2024-01-02T01:00:00"})
    fake.add_run("E", "P", {"id": "node-gamma", "name": "gamma", "state": "running"})
    fake.add_file("E", "P", "gamma", "wandb-metadata.json", b"{broken")
    for name in BAD_NAMES:
        fake.add_run("E", "P", {"id": "node-bad", "name": name, "state": "finished"})
    return segs


def test_execute_writes_the_layout_the_manifests_and_the_checkpoint(fake, home):
    segs = make_project(fake)
    r = run_export(fake, home, "--execute", "--include-media", "--output", "out", "--concurrency", "3",
                   env={"VELMORA_LOG_FILTER": "trace"})
    assert r.status == 0, r.stderr
    assert r.stdout.startswith("Connecting to W&B (%s)...\nFound 7 total runs in E/P\n"
                               "Exporting 7 runs (concurrency: 3)...\n\n" % fake.url)
    assert r.stdout.endswith("\nExport complete:\n  Completed: 2\n  Errors:    5\n  Output:    out\n")
    errors = [line for line in r.stderr.splitlines() if line.startswith("  Error: ")]
    assert len(errors) == 5
    assert errors[0].startswith("  Error: Failed to parse wandb-metadata.json: ")
    assert all("cannot be used as a folder name" in e for e in errors[1:])

    # Nothing outside the output folder, no folder for a bad name.
    out = os.path.join(home, "out")
    assert sorted(os.listdir(home)) == ["out"]
    assert sorted(os.listdir(os.path.join(out, "P"))) == ["alpha", "beta", "gamma"]
    alpha = os.path.join(out, "P", "alpha")
    files = tree(out)
    assert sorted(files) == ["P/alpha/history_0.parquet", "P/alpha/history_1.parquet",
                             "P/alpha/media/..hidden/z.txt", "P/alpha/media/images/a.png", "P/alpha/media/tables/t.json", "P/alpha/run.json",
                             "P/beta/run.json"]
    assert [files["P/alpha/history_%d.parquet" % i] for i in range(2)] == segs
    assert duck_reading(os.path.join(alpha, "history_1.parquet")).startswith('{"types":[["_step","BIGINT"]')
    assert files["P/alpha/media/images/a.png"] == b"\x89PNG-bytes"
    assert files["P/alpha/run.json"].decode() == ALPHA_JSON
    media_paths = [req.path for req in fake.requests if "media" in req.path]
    assert not any("escape" in p or "outside" in p for p in media_paths)

    beta = os.path.join(out, "P", "beta", "run.json")
    assert jq(beta, "keys_unsorted") == json.dumps(list(json.loads(ALPHA_JSON).keys()), separators=(",", ":"))
    assert jq(beta, "[.state, .runtime_seconds, .group, .name, .system, .metric_definitions, .files]") == \
        '["failed",null,null,"",{},[],{"history":[],"media":[]}]'
    assert not files["P/beta/run.json"].endswith(b"\n")

    db = os.path.join(out, ".velmora-export-checkpoint.db")
    assert sqlite(db, "select sql from sqlite_master where type = 'table' order by name") == [
        ["CREATE TABLE files ( url TEXT PRIMARY KEY, local_path TEXT NOT NULL, status TEXT NOT NULL, "
         "size_bytes INTEGER NOT NULL DEFAULT 0, timestamp REAL NOT NULL, error TEXT )"],
        ["CREATE TABLE runs ( wandb_run_id TEXT PRIMARY KEY, phase TEXT NOT NULL, timestamp REAL NOT NULL, "
         "error TEXT )"]]
    assert sqlite(db, "pragma journal_mode") == [["wal"]]
    assert sqlite(db, "pragma integrity_check") == [["ok"]]
    runs = {row[0]: row[1:] for row in sqlite(db, "select wandb_run_id, phase, error is null from runs")}
    assert runs["alpha"] == ["finished", "1"] and runs["beta"] == ["finished", "1"]
    assert all(runs[n] == ["error", "0"] for n in ["gamma"] + BAD_NAMES)
    rows = sqlite(db, "select local_path, status, size_bytes, url from files order by local_path")
    assert [r[:3] for r in rows] == [["media/..hidden/z.txt", "done", "3"], ["media/images/a.png", "done", "10"],
                                     ["media/tables/t.json", "done", "8"]]
    assert rows[2][3].endswith("/media/tables/t.json?<redacted_query>")
    assert all("X-Amz" not in r[3] for r in rows)

    # The key is in no output, log line or file.
    assert KEY not in r.stdout + r.stderr
    for d, _, names in os.walk(home):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                assert KEY.encode() not in f.read(), n

    # A rerun retries the failed runs only; fixed ones finish now.
    fake.add_file("E", "P", "gamma", "wandb-metadata.json", b"[1, 2]")
    fake.projects[("E", "P")] = [n for n in fake.projects[("E", "P")] if n["name"] not in BAD_NAMES]
    fake.requests.clear()
    r = run_export(fake, home, "--execute", "--include-media", "--output", "out")
    assert r.status == 0, r.stderr
    assert "Checkpoint: 2 runs already exported, resuming...\nCheckpoint: 5 runs with errors (will retry)\n" \
           "Exporting 1 runs (concurrency: 10)...\n" in r.stdout
    assert r.stdout.endswith("Export complete:\n  Completed: 1\n  Output:    out\n")
    assert [req.json["variables"]["runName"] for req in fake.graphql_requests("ParquetHistory")] == ["gamma"]
    assert jq(os.path.join(out, "P", "gamma", "run.json"), ".system") == "[1,2]"
    assert sqlite(db, "select phase, error from runs where wandb_run_id = 'gamma'") == [["finished", ""]]


def test_a_finished_export_is_not_fetched_again(fake, home):
    fake.add_runs("E", "P", 2)
    fake.set_history("E", "P", "run-0001", [b"PAR1-a", b"PAR1-b"])
    r = run_export(fake, home, "--execute", "--concurrency", "1")
    assert r.status == 0, r.stderr
    assert r.stdout.endswith("Export complete:\n  Completed: 2\n  Output:    ./wandb-export\n")
    fake.requests.clear()
    r = run_export(fake, home, "--execute")
    assert (r.status, r.stderr) == (0, "")
    assert r.stdout == ("Connecting to W&B (%s)...\nFound 2 total runs in E/P\n"
                        "Checkpoint: 2 runs already exported, resuming...\nAll runs already exported.\n" % fake.url)
    assert [req.operation for req in fake.requests] == ["Runs"]


def test_resumed_stages_are_not_fetched_again(fake, home):
    fake.add_runs("E", "P", 1)
    fake.set_history("E", "P", "run-0000", [b"seg-0", b"seg-1"])
    fake.add_file("E", "P", "run-0000", "media/b.txt", b"b")
    fake.add_file("E", "P", "run-0000", "media/a.txt", b"a")
    os.makedirs(os.path.join(home, "out"))
    # An earlier export stopped with the history on disk and recorded.
    run_dir = os.path.join(home, "out", "P", "run-0000")
    os.makedirs(run_dir)
    for i, data in enumerate([b"seg-0", b"seg-1"]):
        with open(os.path.join(run_dir, "history_%d.parquet" % i), "wb") as f:
            f.write(data)
    subprocess.run(["sqlite3", os.path.join(home, "out", ".velmora-export-checkpoint.db"),
                    "CREATE TABLE IF NOT EXISTS runs ( wandb_run_id TEXT PRIMARY KEY, phase TEXT NOT NULL, "
                    "timestamp REAL NOT NULL, error TEXT ); "
                    "insert into runs values ('run-0000', 'parquet', 0, null)"], check=True)
    r = run_export(fake, home, "--execute", "--include-media", "--output", "out")
    assert r.status == 0, r.stderr
    assert fake.graphql_requests("ParquetHistory") == []
    assert not any("history" in req.path for req in fake.requests_to("storage"))
    assert jq(os.path.join(run_dir, "run.json"), ".files") == \
        '{"history":["history_0.parquet","history_1.parquet"],"media":["media/b.txt","media/a.txt"]}'
