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
    # Each run's row is keyed by its project and its name.
    runs = {row[0]: row[1:] for row in sqlite(db, "select wandb_run_id, phase, error is null from runs")}
    assert runs["P/alpha"] == ["finished", "1"] and runs["P/beta"] == ["finished", "1"]
    assert all(runs["P/" + n] == ["error", "0"] for n in ["gamma"] + BAD_NAMES)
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
    assert sqlite(db, "select phase, error from runs where wandb_run_id = 'P/gamma'") == [["finished", ""]]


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


def two_projects_sharing_a_run_name(fake):
    for project in ("A", "B"):
        fake.add_run("E", project, {"id": "node-%s-baseline" % project, "name": "baseline", "state": "finished",
                                    "createdAt": "2024-01-01T00:00:00Z"})
        fake.set_history("E", project, "baseline", [("PAR1-%s" % project).encode()])
        fake.add_file("E", project, "baseline", "wandb-metadata.json", ('{"host": "%s"}' % project).encode())


def test_projects_sharing_a_run_name_in_one_output_are_each_exported(fake, home):
    # Project B's run "baseline" is a run of its own, even after project A's
    # "baseline" was exported into the same folder.
    two_projects_sharing_a_run_name(fake)
    out = os.path.join(home, "out")
    for project in ("A", "B"):
        r = run_export(fake, home, "--execute", "--output", "out", project=project)
        assert r.status == 0, r.stderr
        assert r.stdout.endswith("Exporting 1 runs (concurrency: 10)...\n\n"
                                 "\nExport complete:\n  Completed: 1\n  Output:    out\n"), r.stdout
    assert "Checkpoint: 1 runs already exported, resuming...\n" in r.stdout
    for project in ("A", "B"):
        run_dir = os.path.join(out, project, "baseline")
        with open(os.path.join(run_dir, "history_0.parquet"), "rb") as f:
            assert f.read() == ("PAR1-%s" % project).encode()
        assert jq(os.path.join(run_dir, "run.json"), "[.project, .wandb_node_id, .system.host, .files.history]") == \
            '["%s","node-%s-baseline","%s",["history_0.parquet"]]' % (project, project, project)
    db = os.path.join(out, ".velmora-export-checkpoint.db")
    assert sqlite(db, "select wandb_run_id, phase from runs order by 1") == [["A/baseline", "finished"],
                                                                            ["B/baseline", "finished"]]
    # Both are done now, each in its own project.
    for project in ("A", "B"):
        fake.requests.clear()
        r = run_export(fake, home, "--execute", "--output", "out", project=project)
        assert r.status == 0, r.stderr
        assert r.stdout.endswith("Checkpoint: 2 runs already exported, resuming...\nAll runs already exported.\n")
        assert [req.operation for req in fake.requests] == ["Runs"]


def test_a_finished_run_without_its_manifest_is_exported_again(fake, home):
    fake.add_runs("E", "P", 2)
    fake.set_history("E", "P", "run-0000", [b"PAR1-a"])
    assert run_export(fake, home, "--execute", "--output", "out").status == 0
    os.remove(os.path.join(home, "out", "P", "run-0000", "run.json"))
    fake.requests.clear()
    r = run_export(fake, home, "--execute", "--output", "out")
    assert r.status == 0, r.stderr
    assert r.stdout.endswith("Exporting 1 runs (concurrency: 10)...\n\n"
                             "\nExport complete:\n  Completed: 1\n  Output:    out\n"), r.stdout
    # From the start: the history is fetched again, and the manifest lists it.
    assert [req.json["variables"]["runName"] for req in fake.graphql_requests("ParquetHistory")] == ["run-0000"]
    assert jq(os.path.join(home, "out", "P", "run-0000", "run.json"), ".files.history") == '["history_0.parquet"]'


def write_old_checkpoint(out, rows):
    """A checkpoint whose rows are keyed by the run name alone, as written
    before the project was part of the key."""
    os.makedirs(out, exist_ok=True)
    values = ", ".join("('%s', '%s', 0, null)" % row for row in rows)
    subprocess.run(["sqlite3", os.path.join(out, ".velmora-export-checkpoint.db"),
                    "CREATE TABLE IF NOT EXISTS runs ( wandb_run_id TEXT PRIMARY KEY, phase TEXT NOT NULL, "
                    "timestamp REAL NOT NULL, error TEXT ); insert into runs values " + values], check=True)


def test_rows_keyed_by_run_name_alone_count_only_for_their_own_run(fake, home):
    two_projects_sharing_a_run_name(fake)
    fake.add_runs("E", "A", 1)
    out = os.path.join(home, "out")
    # A's two runs were exported by name alone; B's folder never was written.
    for name in ("baseline", "run-0000"):
        os.makedirs(os.path.join(out, "A", name))
        with open(os.path.join(out, "A", name, "run.json"), "w") as f:
            f.write("{}")
    write_old_checkpoint(out, [("baseline", "finished"), ("run-0000", "finished")])

    r = run_export(fake, home, "--execute", "--output", "out", project="A")
    assert r.status == 0, r.stderr
    assert r.stdout.endswith("Checkpoint: 2 runs already exported, resuming...\nAll runs already exported.\n")
    r = run_export(fake, home, "--execute", "--output", "out", project="B")
    assert r.status == 0, r.stderr
    assert r.stdout.endswith("Export complete:\n  Completed: 1\n  Output:    out\n"), r.stdout
    assert jq(os.path.join(out, "B", "baseline", "run.json"), ".project") == '"B"'
    # An old row is taken over under its run's own key once it is known to be that run's.
    db = os.path.join(out, ".velmora-export-checkpoint.db")
    assert sqlite(db, "select wandb_run_id, phase from runs order by 1") == [
        ["A/baseline", "finished"], ["A/run-0000", "finished"], ["B/baseline", "finished"]]


def test_an_old_row_is_not_taken_when_another_project_has_the_run_name(fake, home):
    # Both projects' "baseline" folders exist and one row names "baseline":
    # it may be either's, so neither takes it and A's run is fetched whole.
    two_projects_sharing_a_run_name(fake)
    out = os.path.join(home, "out")
    os.makedirs(os.path.join(out, "A", "baseline"))
    os.makedirs(os.path.join(out, "B", "baseline"))
    with open(os.path.join(out, "B", "baseline", "history_0.parquet"), "wb") as f:
        f.write(b"PAR1-B")
    write_old_checkpoint(out, [("baseline", "parquet")])
    r = run_export(fake, home, "--execute", "--output", "out", project="A")
    assert r.status == 0, r.stderr
    assert [req.json["variables"]["project"] for req in fake.graphql_requests("ParquetHistory")] == ["A"]
    with open(os.path.join(out, "A", "baseline", "history_0.parquet"), "rb") as f:
        assert f.read() == b"PAR1-A"


def test_links_planted_at_the_download_names_are_replaced_not_followed(fake, home):
    # The service's bytes never reach the files the links name; the
    # downloads take the links' places.
    fake.add_run("E", "P", {"id": "node-alpha", "name": "alpha", "state": "finished"})
    segs = history_segments(1)
    fake.set_history("E", "P", "alpha", segs)
    fake.add_file("E", "P", "alpha", "media/images/a.png", b"\x89PNG-bytes")
    alpha = os.path.join(home, "out", "P", "alpha")
    planted = {os.path.join(alpha, "history_0.parquet"): os.path.join(home, "victim-history"),
               os.path.join(alpha, "media", "images", "a.png"): os.path.join(home, "victim-image")}
    for link, victim in planted.items():
        with open(victim, "wb") as f:
            f.write(b"the victim's own bytes")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(victim, link)
    r = run_export(fake, home, "--execute", "--include-media", "--output", "out")
    assert r.status == 0, r.stderr
    for link, victim in planted.items():
        assert open(victim, "rb").read() == b"the victim's own bytes"
        assert not os.path.islink(link)
    files = tree(os.path.join(home, "out"))
    assert files["P/alpha/history_0.parquet"] == segs[0]
    assert files["P/alpha/media/images/a.png"] == b"\x89PNG-bytes"


def test_a_file_url_with_a_dot_segment_is_requested_as_w_and_b_named_it(fake, home):
    # The file hosts refuse a path with its dot segment taken out: a
    # presigned URL signs the path as it stands, and the api host knows
    # the object by that name alone.
    fake.add_runs("E", "P", 1)
    by_presigned = fake.add_file("E", "P", "run-0000", "media/./direct.png", b"direct", url="none")
    by_api = fake.add_file("E", "P", "run-0000", "media/./api.png", b"api", direct=False)
    redirected = fake.add_file("E", "P", "run-0000", "media/sub/./moved.png", b"moved", direct=False)
    fake.script("file:" + redirected, {"redirect": fake.presign(redirected)})
    r = run_export(fake, home, "--execute", "--include-media", "--output", "out")
    assert r.status == 0, r.stdout + r.stderr
    assert "Completed: 1\n" in r.stdout and "Errors" not in r.stdout, r.stdout
    files = tree(os.path.join(home, "out"))
    assert {k: v for k, v in files.items() if "/media/" in k} == {
        "P/run-0000/media/direct.png": b"direct", "P/run-0000/media/api.png": b"api",
        "P/run-0000/media/sub/moved.png": b"moved"}
    asked = {(q.server, q.path) for q in fake.requests if q.server != "api" or q.path != "/graphql"}
    assert asked == {("storage", "/" + by_presigned), ("api", "/files/" + by_api), ("api", "/files/" + redirected),
                     ("storage", "/" + redirected)}
