"""`velmora import-job wandb` from end to end: a job over several projects,
its runs' history landing in ClickHouse exactly once behind the write gate,
their media through the ingest service, and everything the control plane,
Axiom and the log see of it."""
import json
import struct
import zlib

from import_job_stack import job_history, points_of

PNG_W, PNG_H = 2, 3


def png_bytes():
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * PNG_W for _ in range(PNG_H))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", PNG_W, PNG_H, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def wav_bytes(rate=8000, seconds=1):
    data = b"\x00\x00" * rate * seconds
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt +
            b"data" + struct.pack("<I", len(data)) + data)


def run_node(name, state, created="2024-03-01T10:00:00Z", history_lines=0, **kw):
    node = {"id": "node-" + name, "name": name, "displayName": "Display " + name, "state": state,
            "createdAt": created, "config": json.dumps({"lr": {"value": 0.1}}), "summaryMetrics": "{}",
            "historyLineCount": history_lines, "tags": ["t1"], "fileCount": 0}
    node.update(kw)
    return node


def external_ids(stack):
    """W&B run name -> imported run id, from the registrations."""
    return {r.json["source_run_name"]: r.json["velmora_external_id"] for r in stack.cp.requests_to("update-run")
            if r.json and r.json.get("status") == "initializing"}


def most_runs_at_once(stack):
    """The most runs that were between their registration and their terminal
    update at one time, by the order the control plane saw the updates."""
    open_runs, most = set(), 0
    for r in stack.cp.requests_to("update-run"):
        run, status = r.json["velmora_external_id"], r.json["status"]
        if status == "initializing":
            open_runs.add(run)
        elif status in ("completed", "completed_with_warnings", "failed", "cancelled"):
            open_runs.discard(run)
        most = max(most, len(open_runs))
    return most


def test_job_over_several_projects_lands_every_point_once(stack):
    seg_a = [{"start": 0, "rows": 40}, {"start": 40, "rows": 40}, {"start": 80, "rows": 20}]
    seg_b = [{"start": 0, "rows": 30}]
    seg_c = [{"start": 0, "rows": 25}, {"start": 25, "rows": 25}]
    states = {"a-fin": "finished", "a-crash": "Crashed", "b-run": "running", "c-kill": "killed", "c-fail": "failed"}
    segments = {"a-fin": seg_a, "a-crash": seg_b, "b-run": seg_c, "c-kill": seg_b, "c-fail": seg_c}
    projects = {"a-fin": "PA", "a-crash": "PA", "b-run": "PB", "c-kill": "PB", "c-fail": "PB"}
    for name, state in states.items():
        rows = sum(s["rows"] for s in segments[name])
        stack.wandb.add_run("E", projects[name], run_node(name, state, history_lines=rows))
        stack.wandb.set_history("E", projects[name], name, job_history(segments[name]))
    # A project of more runs than one page; the job names only one of them.
    stack.wandb.add_runs("E", "PB", 120, prefix="filler-")
    names = list(states) + ["filler-0117"]
    keys = stack.wandb.history[("E", "PA", "a-fin")]
    # The first listing hands out an already expired URL for one segment.
    stack.wandb.presign(keys[1])
    stack.wandb.expire(keys[1])
    stack.wandb.stale(keys[1], 1)
    stack.ingest.script("/ingest/write-status", {"status": 503, "retry_after": "1"})
    stack.add_job("job-1", projects=["PA", "PB"], runNames=names, maxRunConcurrency=2)

    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.violations == []
    actions = [r.endpoint for r in stack.cp.requests]
    assert actions[0] == "claim" and actions[-1] == "complete"
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    ids = external_ids(stack)
    assert set(ids) == set(names)
    assert most_runs_at_once(stack) <= 2

    # Every point exactly once, with its step, value, wall time, org and batch id.
    landed = stack.ch.rows["datapoints_raw"]
    for name in states:
        mine = sorted((r["metric"], r["step"], r["value"], r["wall_time_ms"]) for r in landed
                      if r["run_id"] == ids[name])
        assert mine == sorted(points_of(segments[name])), name
    assert len(landed) == sum(len(points_of(s)) for s in segments.values())
    assert {r["org_id"] for r in landed} == {"org_test"}
    assert all(r["batch_id"].startswith("direct-rowbinary:datapoints_raw:") for r in landed)

    listings = [r for r in stack.wandb.graphql_requests("ParquetHistory") if r.json["variables"]["runName"] == "a-fin"]
    assert len(listings) >= 2  # the expired URL was refreshed
    batches = sum(len(s) for s in segments.values())
    # One write-gate check per table per batch, the 503 waited out (one more).
    assert len(stack.ingest.requests_to("/ingest/write-status")) == batches + 1
    assert len(stack.cp.snapshots) == batches

    # Each run's statuses in order, ending with its final counters.
    for name in names:
        statuses = [s for s in stack.run_statuses(ids[name])]
        # The filler claims 10 history lines but W&B has none: a shortfall warning.
        final = "completed_with_warnings" if name.startswith("filler") else "completed"
        assert statuses[0] == "initializing" and statuses[-1] == final, (name, statuses)
        assert statuses.index("history") < statuses.index("finalizing")
        last = [r.json for r in stack.cp.requests_to("update-run") if r.json["velmora_external_id"] == ids[name]][-1]
        n = len(segments.get(name, []))
        assert last["segments_discovered"] == n and last["segments_completed"] == n
    # /api/stop for finished, crashed, killed and failed runs; a note for the live one.
    stopped = {s["run_id"]: s["stop"] for s in stack.cp.stops}
    assert set(stopped) == {ids[n] for n in ("a-fin", "a-crash", "c-kill", "c-fail")}
    assert stopped[ids["a-crash"]]["payload"] == {"status": "crashed",
                                                   "userPayload": {"source": "wandb", "wandb_state": "Crashed"}}
    assert stopped[ids["a-fin"]]["at"] == 1709287200000
    notes = [e for e in stack.events() if e["message"] == "Imported a live W&B run without finalizing its status"]
    assert [e["data"]["velmora_external_id"] for e in notes] == [ids["b-run"], ids["filler-0117"]] or \
        sorted(e["data"]["velmora_external_id"] for e in notes) == sorted([ids["b-run"], ids["filler-0117"]])
    done = {e["data"]["velmora_external_id"] for e in stack.events() if e["message"].startswith("Imported into")}
    assert done == set(ids.values())
    # Axiom: the job's events, "Job completed" in the last flush.
    messages = [e["message"] for e in stack.axiom_events()]
    assert messages[0] == "Job claimed" and "Discovered 6 runs" in messages
    last_flush = [r for r in stack.axiom.requests if r["events"]][-1]["events"]
    assert last_flush[-1]["message"] == "Job completed"
    # The refreshed URL's diagnostics reach Axiom without their signatures.
    assert "X-Amz-Signature" not in json.dumps(stack.axiom_events()) + out.stdout
    assert stack.tmp_leftovers() == []
    stack.assert_secrets_kept(out)


def test_media_goes_up_with_history_step_and_caption(stack):
    media = [{"col": "img", "row": 3, "type": "image-file", "path": "media/images/cat.png", "caption": "a cat"},
             {"col": "img", "row": 7, "type": "image-file", "path": "media/images/cat.png", "caption": "later cat"},
             {"col": "sound", "row": 5, "type": "audio-file", "path": "media/audio/beep.wav", "caption": "beep"}]
    segs = [{"start": 0, "rows": 10, "media": media}]
    stack.wandb.add_run("E", "P", run_node("m1", "finished", history_lines=10, fileCount=4))
    stack.wandb.set_history("E", "P", "m1", job_history(segs))
    png, wav = png_bytes(), wav_bytes()
    stack.wandb.add_file("E", "P", "m1", "media/images/cat.png", png)
    stack.wandb.add_file("E", "P", "m1", "media/audio/beep.wav", wav)
    stack.wandb.add_file("E", "P", "m1", "media/images/unlisted.png", png)
    stack.wandb.add_file("E", "P", "m1", "media/table/t.table.json", b"{}")
    stack.add_job("job-1", projects=["P"], includeMedia=True)

    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    run_id = external_ids(stack)["m1"]
    assert stack.run_statuses(run_id)[-1] == "completed_with_warnings"
    assert "media" in stack.run_statuses(run_id)
    regs = [b for p, b in stack.ingest.registered if p == "/ingest/media/register"]
    assert len(regs) == 3, regs
    uploads = list(stack.ingest.uploads.values())
    assert sorted(u.data for u in uploads) == sorted([png, png, wav])
    cat = [b for b in regs if b.get("caption") == "later cat"]
    assert len(cat) == 1 and cat[0]["step"] == 7
    beep = [b for b in regs if b.get("caption") == "beep"]
    assert len(beep) == 1 and beep[0]["step"] == 5
    warned = [e for e in stack.events() if e["message"].startswith("Import completed with warnings: ")]
    assert len(warned) == 1 and "media/table/t.table.json" in warned[0]["message"]
    assert stack.tmp_leftovers() == []
    stack.assert_secrets_kept(out)


def test_live_history_windows_with_histograms_and_media(stack):
    # W&B lists no Parquet segments for a running run: its history comes in
    # windows of 1000 steps, histograms and media references included.
    rows = []
    for step in range(0, 2300, 10):
        row = {"_step": step, "_timestamp": 1700000000 + step / 2.0, "loss": step / 4.0}
        if step % 500 == 0:
            row["grad"] = {"_type": "histogram", "bins": [0.0, 0.5, 1.0], "values": [step, 1]}
        if step == 1200:
            row["img"] = {"_type": "image-file", "path": "media/images/live.png", "caption": "mid-run"}
        rows.append(row)
    tail = json.dumps([json.dumps({"_step": 2290})])
    stack.wandb.add_run("E", "P", run_node("live", "running", history_lines=230, fileCount=1, historyTail=tail))
    stack.wandb.set_live_history("E", "P", "live", rows)
    stack.wandb.add_file("E", "P", "live", "media/images/live.png", png_bytes())
    stack.add_job("job-1", projects=["P"], includeMedia=True)

    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    run_id = external_ids(stack)["live"]
    pages = [r for r in stack.wandb.graphql_requests("HistoryPage")]
    assert [(p.json["variables"]["minStep"], p.json["variables"]["maxStep"]) for p in pages] == \
        [(0, 1000), (1000, 2000), (2000, 2291)]
    scalars = sorted((r["step"], r["value"]) for r in stack.ch.rows["datapoints_raw"] if r["run_id"] == run_id)
    assert scalars == [(s, s / 4.0) for s in range(0, 2300, 10)]
    hists = sorted((r["step"], list(r["counts"])) for r in stack.ch.rows["histograms_raw"] if r["run_id"] == run_id)
    assert hists == [(s, [s, 1]) for s in range(0, 2300, 500)]
    # One snapshot per window; no /api/stop for a running run.
    assert len(stack.cp.snapshots) == 3 and stack.cp.stops == []
    [reg] = [b for p, b in stack.ingest.registered if p == "/ingest/media/register"]
    assert reg["step"] == 1200 and reg["caption"] == "mid-run"
    assert stack.run_statuses(run_id)[-1] == "completed"
    assert stack.tmp_leftovers() == []


def test_media_file_over_the_staging_budget_fails_its_run(stack):
    stack.wandb.add_run("E", "P", run_node("big", "finished", fileCount=1))
    stack.wandb.add_file("E", "P", "big", "media/images/huge.png", png_bytes())
    node = stack.wandb._file_node("E", "P", "big", stack.wandb.files[("E", "P", "big")][0])
    node["sizeBytes"] = 3 * 2 ** 30
    stack.wandb.script("graphql:RunFiles", {"data": {"project": {"run": {"fileCount": 1, "files": {
        "edges": [{"cursor": "f0", "node": node}], "pageInfo": {"hasNextPage": False}}}}}})
    stack.add_job("job-1", projects=["P"], includeMedia=True)
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    run_id = external_ids(stack)["big"]
    assert stack.run_statuses(run_id)[-1] == "failed"
    [failed] = [e for e in stack.events() if e["message"].startswith("Import failed: ")]
    assert "huge.png" in failed["message"]
    assert stack.ingest.uploads == {}
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    assert stack.tmp_leftovers() == []


def test_run_concurrency_zero_imports_one_run_at_a_time(stack):
    for name in ("z1", "z2", "z3"):
        stack.wandb.add_run("E", "P", run_node(name, "finished"))
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=0)
    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"
    assert len(external_ids(stack)) == 3
    assert most_runs_at_once(stack) == 1
