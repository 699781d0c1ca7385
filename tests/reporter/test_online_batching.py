"""The online reporter end to end against the fake ingest service: registration
and init.status, early flushes on a limit, batch ids, the write-ahead log's
tail, the failure back-off and recovery without duplicates."""
import hashlib
import json
import os
import time

from online_run import RUN_ID, fake, home, read_text, start, wait_for  # noqa: F401 (fixtures)
from sdk_sim import read_wal


def init_status(sim):
    p = os.path.join(sim.run_dir, "init.status")
    return read_text(p) if os.path.exists(p) else None


def batch_id(key, table, payload):
    h = hashlib.sha256(key.encode() + b"\0" + table.encode() + b"\0" + payload.encode())
    return f"ingest:{table}:{h.hexdigest()}"


def finish(sim):
    # The clean shutdown is not under test here.
    sim.kill()
    sim.wait(timeout=30)


def test_minimal_init_registers_and_reports_success(home, fake):
    sim = start(home, fake)
    sim.init(project="p", name="n")
    wait_for(lambda: init_status(sim), what="init.status")
    assert init_status(sim) == '{"ok":true}'
    inits = fake.requests_to("/ingest/init")
    assert len(inits) == 1
    assert inits[0].body == b'{"run_id":"abcd1234","project":"p","name":"n"}'
    meta = json.loads(read_text(os.path.join(sim.run_dir, "files", "velmora-metadata.json")))
    assert meta["generation"] == 1 and meta["storage_key"] == f"sk-{RUN_ID}"
    assert list(meta)[:2] == ["run_id", "reporter_pid"]
    finish(sim)


def test_resume_must_of_a_missing_run_reports_the_error_and_retries(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"})
    sim.init(project="p", name="n", resume="must")
    wait_for(lambda: init_status(sim), what="init.status")
    assert json.loads(init_status(sim)) == {
        "ok": False, "error": f'resume="must" but run {RUN_ID} not found on server'}
    # Retried on the flush timer: once the run exists the resume succeeds.
    fake.add_run(RUN_ID, storage_key="sk-known", generation=4)
    wait_for(lambda: '"resumed":true' in (init_status(sim) or ""), what="resumed init.status")
    status = json.loads(init_status(sim))
    assert status["ok"] is True and status["resumed"] is True
    assert len(fake.requests_to("/ingest/resume")) >= 2
    errors = read_text(os.path.join(sim.run_dir, "logs", "errors.log"))
    assert f'\tinit failed: resume="must" but run {RUN_ID} not found on server\n' in errors
    finish(sim)


def test_third_message_flushes_early_with_matching_batch_ids(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_MAX_BATCH_ROWS": "3",
                             "VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"})
    sim.init(project="p", name="n", metric_names=["loss"])
    wait_for(lambda: init_status(sim), what="init.status")
    sim.metrics(1, [0.5])
    sim.metrics(2, [0.25])
    time.sleep(0.3)
    assert fake.requests_to("/ingest/batch") == []
    sim.metrics(3, [0.125])
    wait_for(lambda: fake.requests_to("/ingest/batch"), what="early flush")
    body = fake.requests_to("/ingest/batch")[0].json
    key = f"sk-{RUN_ID}"
    assert body["datapoints_tsv"] == (f"{key}\tloss\t1\t0.500000\t1700000001.000\n"
                                      f"{key}\tloss\t2\t0.250000\t1700000002.000\n"
                                      f"{key}\tloss\t3\t0.125000\t1700000003.000\n")
    assert body["datapoints_batch_id"] == batch_id(key, "datapoints_raw", body["datapoints_tsv"])
    assert body["scalar_row_count"] == 3
    wait_for(lambda: len(fake.applied_batch_ids) == 1, what="the batch applied")

    sim.metrics(4, [1.0])
    # Once the flush is applied the log holds only the unflushed tail.
    def tail_only():
        records = read_wal(sim.wal_path())
        steps = [r["s"] for r in records if r["type"] == "m"]
        return steps == [4] and records
    records = wait_for(tail_only, what="compacted log")
    assert records[0]["type"] == "init"
    wait_for(lambda: not os.path.exists(os.path.join(sim.run_dir, ".velmora-inflight-batches.json")),
             what="the in-flight file removed")
    finish(sim)


def test_failing_service_backs_off_then_every_row_arrives_once(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1",
                             "VELMORA_REPORTER_MAX_BATCH_ROWS": "4"})
    sim.init(project="p", name="n", metric_names=["a"])
    wait_for(lambda: init_status(sim), what="init.status")
    # Every attempt fails (four per flush, with their own waits).
    fake.script("/ingest/batch", *([{"status": 400}] * 3))
    sim.metrics(1, [1.0])
    wait_for(lambda: len(fake.requests_to("/ingest/batch")) >= 1, what="first flush")
    errors_log = os.path.join(sim.run_dir, "logs", "errors.log")
    wait_for(lambda: os.path.exists(errors_log) and "flush failed:" in read_text(errors_log),
             what="errors.log line")
    # Two ticks are skipped after the first failure: the second attempt
    # comes about three ticks later, not one.
    t_first = time.monotonic()
    wait_for(lambda: len(fake.requests_to("/ingest/batch")) >= 2, timeout=10, what="second flush")
    assert time.monotonic() - t_first >= 1.5

    for step in range(2, 12):
        sim.metrics(step, [float(step)])
    wait_for(lambda: len(fake.datapoints) >= 11, timeout=30, what="all rows")
    time.sleep(0.5)
    steps = sorted(int(row[2]) for row in fake.datapoints)
    assert steps == list(range(1, 12))
    bodies = [r.json for r in fake.requests_to("/ingest/batch")]
    # The failed batch went out again byte for byte before any newer rows.
    first = bodies[0]
    assert [b for b in bodies if b["datapoints_tsv"] == first["datapoints_tsv"]] == \
        [first] * len([b for b in bodies if b["datapoints_tsv"] == first["datapoints_tsv"]])
    assert all(b["scalar_row_count"] <= 4 for b in bodies)
    finish(sim)
