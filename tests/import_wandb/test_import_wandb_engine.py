"""`velmora import wandb --direct` against a real ClickHouse engine: every
point of the export lands once with its value and time as DuckDB reads them
from the same files (rows without a time, NaN, infinite, pre-1973, negative
and huge times, odd metric names included), also after a kill in the middle
of the inserts, an insert applied but answered 503, a kill between the
delete and the insert, a kill with an applied insert unanswered and a rerun
handed the same generation (with the checkpoint kept or lost), and a
checkpoint that cannot record the generation; values that a rounded text
would change read back bit for bit."""
import contextlib
import json
import math
import os
import re
import sqlite3
import struct
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest

from clickhouse_engine import ClickHouseEngine, same_float
from test_import_wandb import (CH_PASSWORD, CHECKPOINT, FIX, ORACLE, RUNS, Import, kill_when, remove_checkpoint,
                                run_key, value_text)

ODD = ("odd", "o1", "ent", "node-o1", ["odd_times.parquet"], False)
ODD_NAMES = ["tab\there", "line\nbreak", "back\\slash", "quote'\"", "\u00fcni/c\u00f6de", "a space"]
# Times DuckDB writes into the odd part, one per row; None is a missing time.
ODD_TIMES = ["NULL", "'NaN'::double", "'Infinity'::double", "'-Infinity'::double", "0.0", "12.3456", "-5.25",
             "-86400.126", "99999999.999", "100000000.5", "1700000000.1234", "1e16", "-1e300"]


def make_odd_part(out_dir):
    """A W&B history part written by DuckDB, with DuckDB's own reading of it
    beside it."""
    rows = []
    for i, t in enumerate(ODD_TIMES):
        cols = ["%d::bigint AS _step" % i, "%s::double AS _timestamp" % t, "%d * 0.5 AS _runtime" % i,
                ("'NaN'::double" if i == 3 else "'-Infinity'::double" if i == 4 else "%d * 0.25 - 1" % i) + " AS loss"]
        for k, name in enumerate(ODD_NAMES):
            quoted = '"' + name.replace('"', '""') + '"'
            cols.append(("NULL" if (i + k) % 5 == 0 else "%d.125 * %d" % (i, k + 1)) + "::double AS " + quoted)
        rows.append("SELECT " + ", ".join(cols))
    sql = " UNION ALL ".join(rows)
    part = os.path.join(out_dir, "odd_times.parquet")
    script = """
import { DuckDBInstance } from '@duckdb/node-api';
import { readingOf } from './duck_reading.mjs';
import fs from 'node:fs';
const con = await (await DuckDBInstance.create(':memory:')).connect();
const [sql, part, json] = process.argv.slice(1);
await con.run(`COPY (${sql}) TO '${part}' (FORMAT parquet)`);
fs.writeFileSync(json, await readingOf(con, part));
"""
    out = subprocess.run(["node", "--input-type=module", "-e", script, sql, part, part.replace(".parquet", ".json")],
                         cwd=ORACLE, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return part


def expected_points(paths):
    """(metric, step) -> (value, wall time in ms) of every scalar point, from
    DuckDB's readings: the time as the converter writes it (a missing, NaN
    or infinite time is 0; a magnitude past 1e15 s is held there)."""
    out = {}
    for p in paths:
        with open(p.replace(".parquet", ".json")) as f:
            reading = json.load(f)
        kinds = dict(reading["types"])
        for row in reading["rows"]:
            row = json.loads(row) if isinstance(row, str) else row
            step = row.get("_step")
            if kinds.get("_step") != "BIGINT" or step is None or step < 0:
                continue
            t = row.get("_timestamp")
            t = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(t, t)
            if t is None or not math.isfinite(t):
                ms = 0
            elif abs(t) >= 1e15:
                ms = int(math.copysign(10 ** 18, t))
            else:
                ms = int(math.copysign(round(abs(t) * 1000), t))
            for name, kind in kinds.items():
                if name in ("_step", "_timestamp", "_runtime") or row.get(name) is None:
                    continue
                if kind not in ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER",
                                "UBIGINT", "FLOAT", "DOUBLE"):
                    continue
                v = row[name]
                v = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}.get(v, v)
                if kind == "FLOAT":
                    import struct
                    v = struct.unpack("<f", struct.pack("<f", float(v)))[0]
                out[(name, step)] = (float(v), ms)
    return out


@pytest.fixture(scope="module")
def engine():
    e = ClickHouseEngine(user="importer", password=CH_PASSWORD)
    yield e
    e.stop()


@pytest.fixture(scope="module")
def odd_part(tmp_path_factory):
    return make_odd_part(str(tmp_path_factory.mktemp("odd")))


@contextlib.contextmanager
def engine_import(tmp_path, engine, odd_part, runs):
    """An import of `runs` into a fresh database of the engine; the odd run's
    part is the one DuckDB wrote for this module."""
    runs = [ODD[:4] + ([odd_part],) + ODD[5:] if r is ODD else r for r in runs]
    imp = Import(str(tmp_path), "direct", ch=engine.database(), runs=runs)
    try:
        yield imp
    finally:
        imp.close()


def check_every_point_once(imp, resumed=False):
    """Each run's points once, with the value the TSV text gives and the
    time to the millisecond; org id, batch id and generation as registered.
    A `resumed` import registers a run again even when an earlier attempt
    had already stored a table of it, and leaves that table's rows as they
    are: their generation is then an earlier one, the same for the whole
    table."""
    landed = imp.ch.rows
    by_key = {info["storage_key"]: rid for rid, info in imp.ingest.runs.items()}
    runs = imp.runs
    for project, run_id, entity, node, parts, _ in runs:
        rid = run_key(entity, node, run_id)
        key = imp.ingest.runs[rid]["storage_key"]
        want = expected_points([p if os.path.isabs(p) else os.path.join(FIX, p) for p in parts])
        mine = [r for r in landed["datapoints_raw"] if r["run_id"] == key]
        got = {}
        for r in mine:
            assert (r["metric"], r["step"]) not in got, (rid, r)
            got[(r["metric"], r["step"])] = r
        assert set(got) == set(want), (rid, set(got) ^ set(want))
        for k, (value, ms) in want.items():
            row = got[k]
            text = float(value_text(value))
            assert same_float(float(row["value"]), text), (rid, k, row, value)  # JSON may give an integer
            assert row["wall_time_ms"] == ms, (rid, k, row["wall_time_ms"], ms)
            assert row["org_id"] == "org_test"
            assert re.fullmatch(r"direct-tsv:datapoints_raw:[0-9a-f]{64}", row["batch_id"])
        hist = [r for r in landed["histograms_raw"] if r["run_id"] == key]
        assert len({(r["metric"], r["step"]) for r in hist}) == len(hist), rid
        for r in hist:
            assert len(r["bin_edges"]) == len(r["counts"]) + 1, (rid, r)
        registered = imp.ingest.runs[rid]["generation"]
        for table in (mine, hist):
            generations = {r["generation"] for r in table}
            if resumed:
                assert len(generations) <= 1 and all(1 <= g <= registered for g in generations), (rid, generations)
            else:
                assert generations <= {registered}, (rid, generations, registered)
    assert {by_key[r["run_id"]] for r in landed["datapoints_raw"]} == {run_key(e, n, i) for _, i, e, n, _, _ in runs}


def test_every_point_lands_once_with_its_value_and_time(tmp_path, engine, odd_part):
    runs = RUNS + [ODD]
    with engine_import(tmp_path, engine, odd_part, runs) as imp:
        r = imp.run()
        assert r.status == 0, r.stderr
        assert "  Runs: 4/4 succeeded, 0 failed" in r.stdout
        check_every_point_once(imp)
        assert any(h for h in imp.ch.rows["histograms_raw"])
        # The odd names arrive as they were, each once.
        names = {r["metric"] for r in imp.ch.rows["datapoints_raw"]}
        assert set(ODD_NAMES) <= names


def test_an_insert_applied_then_answered_503_lands_once(tmp_path, engine, odd_part):
    runs = [ODD]
    with engine_import(tmp_path, engine, odd_part, runs) as imp:
        engine.script("insert", {"apply": True, "status": 503})
        r = imp.run()
        assert r.status == 0, r.stderr
        assert "error 503 Service Unavailable" in r.stderr and "retrying (1/3)" in r.stderr
        check_every_point_once(imp)


def test_killed_mid_insert_and_between_delete_and_insert_then_rerun_lands_every_point_once(tmp_path, engine,
                                                                                             odd_part):
    runs = RUNS[:1] + [ODD]
    with engine_import(tmp_path, engine, odd_part, runs) as imp:
        # The first attempt dies with its first insert applied and unanswered.
        engine.script("insert", {"apply": True, "delay": 60})
        kill_when(imp, lambda: imp.ch.rows["datapoints_raw"])
        # The second dies after its deletes, with its insert held unapplied.
        before = engine.seen("insert")
        engine.script("insert", {"apply": False, "delay": 60})
        kill_when(imp, lambda: engine.seen("insert") > before)
        # The rerun deletes both earlier generations and inserts the same
        # bodies again under its own: nothing is taken for a duplicate.
        r = imp.run()
        assert r.status == 0, r.stderr
        check_every_point_once(imp, resumed=True)


def test_killed_with_an_insert_applied_unanswered_then_rerun_under_the_same_generation_lands_every_point_once(
        tmp_path, engine, odd_part):
    runs = RUNS[:1] + [ODD]
    with engine_import(tmp_path, engine, odd_part, runs) as imp:
        imp.ingest.keep_generation = True
        engine.script("insert", {"apply": True, "hold": True})
        kill_when(imp, lambda: imp.ch.rows["datapoints_raw"])
        # The rerun deletes the generation's rows and sends the same bodies
        # under the same generation: the server has seen those bodies, and
        # still keeps every one of them this time.
        r = imp.run()
        assert r.status == 0, r.stderr
        # Registered again, and handed back the generation it had.
        assert len(imp.ingest.requests_to("/ingest/init")) > len(runs)
        assert {info["generation"] for info in imp.ingest.runs.values()} == {1}
        check_every_point_once(imp)


@pytest.mark.parametrize("first", ["killed with an insert applied unanswered", "finished"])
def test_a_rerun_without_the_checkpoint_under_the_same_generation_lands_every_point_once(tmp_path, engine, odd_part,
                                                                                        first):
    runs = RUNS[:1] + [ODD]
    with engine_import(tmp_path, engine, odd_part, runs) as imp:
        imp.ingest.keep_generation = True
        deletes = engine.seen("delete")
        if first == "finished":
            r = imp.run()
            assert r.status == 0, r.stderr
        else:
            engine.script("insert", {"apply": True, "hold": True})
            kill_when(imp, lambda: imp.ch.rows["datapoints_raw"])
        # Runs new to the tables cost no mutation.
        assert engine.seen("delete") == deletes
        # A fresh copy of the export folder, or another machine: no checkpoint.
        remove_checkpoint(imp.root)
        r = imp.run()
        assert r.status == 0, r.stderr
        assert "  Runs: 2/2 succeeded, 0 failed" in r.stdout
        assert {info["generation"] for info in imp.ingest.runs.values()} == {1}
        check_every_point_once(imp)


def refuse_checkpoint_writes(root):
    """A checkpoint whose run rows and generation list refuse every write,
    as a database on a full or read-only disk does."""
    db = sqlite3.connect(os.path.join(root, CHECKPOINT))
    try:
        db.executescript("""
            CREATE TABLE runs (external_id TEXT PRIMARY KEY, phase TEXT NOT NULL, timestamp REAL NOT NULL,
                               error_message TEXT, generation INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE generations (external_id TEXT NOT NULL, generation INTEGER NOT NULL,
                                      PRIMARY KEY (external_id, generation));
            CREATE TRIGGER a BEFORE INSERT ON runs BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;
            CREATE TRIGGER b BEFORE UPDATE ON runs BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;
            CREATE TRIGGER c BEFORE INSERT ON generations BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;
        """)
    finally:
        db.close()


def test_a_generation_the_checkpoint_cannot_hold_inserts_nothing(tmp_path, engine, odd_part):
    runs = [ODD]
    with engine_import(tmp_path, engine, odd_part, runs) as imp:
        refuse_checkpoint_writes(imp.root)
        r = imp.run()
        assert r.status == 1
        path = os.path.join(imp.root, CHECKPOINT)
        assert "[checkpoint] Failed to record generation 1 in checkpoint DB %s: " % path in r.stderr, r.stderr
        assert "  Runs: 0/1 succeeded, 1 failed" in r.stdout
        assert imp.ch.rows == {"datapoints_raw": [], "histograms_raw": []}
        db = sqlite3.connect(path)
        db.executescript("DROP TRIGGER a; DROP TRIGGER b; DROP TRIGGER c;")
        db.close()
        again = imp.run()
        assert again.status == 0, again.stderr
        check_every_point_once(imp)


# Values whose digits a rounded text would lose, and the extremes of a double.
EXACT_VALUES = [3e-7, -4.4e-9, 0.1234567891, 1234567.0, 1734567890.123, 1e308, 5e-324, -0.0]


@pytest.fixture(scope="module")
def exact_part(tmp_path_factory):
    """A history part written by DuckDB: the metric `v` holds EXACT_VALUES[i]
    at step i."""
    part = os.path.join(str(tmp_path_factory.mktemp("exact")), "exact_values.parquet")
    sql = " UNION ALL ".join(
        "SELECT %d::bigint AS _step, %d.5::double AS _timestamp, 0.0::double AS _runtime, '%r'::double AS v"
        % (i, 1700000000 + i, v) for i, v in enumerate(EXACT_VALUES))
    script = """
import { DuckDBInstance } from '@duckdb/node-api';
const con = await (await DuckDBInstance.create(':memory:')).connect();
const [sql, part] = process.argv.slice(1);
await con.run(`COPY (${sql}) TO '${part}' (FORMAT parquet)`);
"""
    out = subprocess.run(["node", "--input-type=module", "-e", script, sql, part], cwd=ORACLE, capture_output=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return part


@pytest.mark.parametrize("method", ["pipeline", "direct"])
def test_every_value_reads_back_bit_for_bit(tmp_path, engine, exact_part, method):
    # The pipeline's batches go to the ingest fake, which also checks that
    # each text is the shortest; the direct method's rows go into the engine,
    # whose stored bits are read back.
    runs = [("exact", "x1", "ent", "node-x1", [exact_part], False)]
    imp = Import(str(tmp_path), method, ch=engine.database() if method == "direct" else None, runs=runs)
    try:
        r = imp.run()
        assert r.status == 0, r.stderr
        key = imp.ingest.runs[run_key("ent", "node-x1", "x1")]["storage_key"]
        if method == "pipeline":
            got = {int(row[2]): struct.unpack("<Q", struct.pack("<d", float(row[3])))[0]
                   for row in imp.ingest.datapoints if row[0] == key}
        else:
            text = engine.query(
                "SELECT step, reinterpretAsUInt64(value) AS bits FROM `%s`.datapoints_raw WHERE run_id = {key:String} "
                "FORMAT JSONEachRow SETTINGS output_format_json_quote_64bit_integers = 0" % imp.ch.name, key=key)
            got = {row["step"]: row["bits"] for row in map(json.loads, text.splitlines())}
        assert got == {i: struct.unpack("<Q", struct.pack("<d", v))[0] for i, v in enumerate(EXACT_VALUES)}
    finally:
        imp.close()


def test_an_insert_held_past_its_bound_fails_with_timeout_exceeded_and_the_delete_after_removes_what_it_wrote(
        engine):
    """The settings every insert carries, against the real engine: an insert
    still running at max_execution_time fails with TIMEOUT_EXCEEDED (never a
    partial success), the blocks it wrote before stay, and the generation
    delete that follows removes them."""
    db = engine.database()
    settings = {"max_execution_time": "1", "timeout_overflow_mode": "throw", "async_insert": "0",
                "distributed_foreground_insert": "1", "query_id": "sk/a1/datapoints_raw-1/0",
                # One row a block, each written as it comes, slowly.
                "max_block_size": "1", "min_insert_block_size_rows": "1", "min_insert_block_size_bytes": "1"}
    slow = ("INSERT INTO `%s`.`datapoints_raw` (org_id, run_id, metric, step, value, wall_time, batch_id, generation) "
            "SELECT 'o', 'sk', 'm', number, 1, now64(3), 'b', 7 FROM numbers(50) WHERE sleepEachRow(0.2) = 0" % db.name)
    url = engine.url + "/?" + urllib.parse.urlencode(dict(settings, query=slow))
    req = urllib.request.Request(url, data=b"", method="POST",
                                 headers={"X-ClickHouse-User": engine.user, "X-ClickHouse-Key": engine.password})
    with pytest.raises(urllib.error.HTTPError) as failed:
        urllib.request.urlopen(req, timeout=120)
    assert "TIMEOUT_EXCEEDED" in failed.value.read().decode()
    assert 0 < len(db.select("datapoints_raw")) < 50
    engine.query("ALTER TABLE `%s`.`datapoints_raw` DELETE WHERE run_id = {run_id:String} AND "
                 "generation = {generation:UInt32} SETTINGS mutations_sync = 1" % db.name, run_id="sk", generation=7)
    assert db.select("datapoints_raw") == []
