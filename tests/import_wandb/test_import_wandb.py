"""`velmora import wandb` end to end against the fake ingest service and the
fake ClickHouse: each method lands every point exactly once, a rerun sends
only the key check, a killed or interrupted import resumes, bad input fails
before anything is written, and the reports stay offline."""
import collections
import contextlib
import decimal
import hashlib
import json
import math
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import tempfile
import urllib.parse

import pytest

import velmora_proc as vp
from fake_clickhouse import FakeClickHouse
from fake_ingest import FakeIngest
from waiting import wait_for

FIX = os.path.join(vp.SOURCE_DIR, "tests", "import_wandb", "fixtures")
ORACLE = os.path.join(vp.SOURCE_DIR, "tests", "oracle")
API_KEY = "vk-secret-api-key-0123456789"
CH_PASSWORD = "ch-secret-password-42"
CHECKPOINT = ".velmora-import-checkpoint.db"
CONFIG = {"lr": {"value": 0.001}, "_wandb": {"value": {"m": [{"1": "acc", "5": 1}, {"1": "_step"}]}}}

# project, run id, entity, node id, history parts, with media
RUNS = [
    ("alpha", "a1", "ent", "node-a1", ["history_0.parquet", "history_1.parquet"], False),
    ("alpha", "a2", None, None, ["history_2.parquet"], False),
    ("beta", "b1", "ent", "node-b1", ["history_3.parquet", "media_history.parquet"], True),
]
NUMERIC = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "FLOAT",
           "DOUBLE"}


def wav(rate, seconds=1):
    data = b"\0" * (rate * 2 * seconds)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
            + b"data" + struct.pack("<I", len(data)) + data)


def png(width, height):
    return b"\x89PNG\r\n\x1a\n" + b"\0\0\0\rIHDR" + struct.pack(">II", width, height) + b"\x08\x02\0\0\0" + b"\0" * 8


def make_export(root, runs=RUNS):
    """The export folder of `runs`; a part named by an absolute path is taken
    from there, the others from the fixtures."""
    for project, run_id, entity, node, paths, media in runs:
        run_dir = os.path.join(root, project, run_id)
        os.makedirs(run_dir)
        parts = [os.path.basename(p) for p in paths]
        for p in paths:
            shutil.copy(os.path.join(FIX, p), os.path.join(run_dir, os.path.basename(p)))
        media_files = []
        if media:
            os.makedirs(os.path.join(run_dir, "media", "images"))
            os.makedirs(os.path.join(run_dir, "media", "audio"))
            for i in range(2):
                with open(os.path.join(run_dir, "media", "images", "img_%d.png" % i), "wb") as f:
                    f.write(png(8 + i, 4))
            with open(os.path.join(run_dir, "media", "audio", "clip.wav"), "wb") as f:
                f.write(wav(16000))
            media_files = ["media/images/img_0.png", "media/images/img_1.png", "media/audio/clip.wav"]
        manifest = {
            "format_version": 1, "source": "wandb", "entity": entity, "wandb_node_id": node,
            "wandb_run_id": run_id, "name": "Run " + run_id, "project": project, "state": "finished",
            "created_at": "2024-01-15T10:30:00Z", "runtime_seconds": 60.0, "group": None, "job_type": "train",
            "notes": None, "config": CONFIG, "summary": {"_runtime": 12.5}, "tags": ["t"],
            "system": {"host": "box", "startedAt": "2024-01-15T10:30:00"}, "metric_definitions": [],
            "files": {"history": parts, "media": media_files}, "complete": True,
        }
        with open(os.path.join(run_dir, "run.json"), "w") as f:
            json.dump(manifest, f)
    return root


def run_key(entity, node, run_id):
    """The id a run is registered under, as the platform computes it."""
    import base64
    import hashlib
    if entity is None or node is None:
        return "wandb-" + run_id
    digest = hashlib.sha256(b"wandb-import-run:v1\0" + entity.encode() + b"\0" + node.encode()).digest()[:18]
    return "wandbimp_" + base64.urlsafe_b64encode(digest).decode()


# -- the history as DuckDB read it -------------------------------------------

def value_text(v):
    """The TSV's number text: the shortest digits that read back as `v`,
    plain or with an exponent, whichever is shorter as "%f" or "%e" would lay
    them out (plain on a tie); the exponent without "+" or leading zeros."""
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    sign = "-" if math.copysign(1.0, v) < 0 else ""
    if v == 0:
        return sign + "0"
    _, digits, exp = decimal.Decimal(repr(abs(v))).normalize().as_tuple()
    d = "".join(map(str, digits))
    if exp >= 0:
        plain = d + "0" * exp
    elif len(d) > -exp:
        plain = d[:len(d) + exp] + "." + d[len(d) + exp:]
    else:
        plain = "0." + "0" * (-exp - len(d)) + d
    e10 = exp + len(d) - 1
    mant = d[0] + ("." + d[1:] if len(d) > 1 else "")
    if len(plain) <= len(mant) + 2 + max(2, len(str(abs(e10)))):
        return sign + (str(abs(int(v))) if exp >= 0 else plain)  # an integer with its exact digits
    return sign + mant + "e" + str(e10)


def as_float(v, kind):
    if isinstance(v, str):
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[v]
    f = float(v)
    if kind == "FLOAT":
        f = struct.unpack("<f", struct.pack("<f", f))[0]
    return f


def expected_scalars(parts):
    """(metric, step) -> exact value, for every scalar point of the parts."""
    out = {}
    for p in parts:
        with open(os.path.join(FIX, p.replace(".parquet", ".json"))) as f:
            reading = json.load(f)
        kinds = dict(reading["types"])
        if kinds.get("_step") != "BIGINT":
            continue
        for row in reading["rows"]:
            step = row.get("_step")
            if step is None or step < 0:
                continue
            for name, kind in kinds.items():
                if name in ("_step", "_timestamp", "_runtime") or kind not in NUMERIC or row.get(name) is None:
                    continue
                assert (name, step) not in out
                out[(name, step)] = as_float(row[name], kind)
    return out


def tsv_unescape(field):
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            out.append({"t": "\t", "n": "\n", "r": "\r", "\\": "\\", "0": "\0"}.get(field[i + 1], field[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def same_value(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def dump_parquet(data):
    # The reading goes to a file: node may cut a large write to a pipe short
    # when it exits.
    with tempfile.NamedTemporaryFile(suffix=".parquet") as f, tempfile.TemporaryFile("w+") as text:
        f.write(data)
        f.flush()
        out = subprocess.run(["node", "make_history_fixtures.mjs", "--dump", f.name], cwd=ORACLE,
                             stdout=text, stderr=subprocess.PIPE, timeout=120)
        assert out.returncode == 0, out.stderr
        text.seek(0)
        reading = json.loads(text.read())
    return [json.loads(r) if isinstance(r, str) else r for r in reading["rows"]]


# -- harness ----------------------------------------------------------------

class Import:
    """One export folder with its fakes; runs the command against them."""

    def __init__(self, tmp, method, ch=None, runs=RUNS):
        self.method = method
        self.runs = runs
        self.root = make_export(os.path.join(tmp, "export"), runs)
        self.home = os.path.join(tmp, "home")
        os.makedirs(self.home)
        self.ingest = FakeIngest()
        self.ingest.set_valid_keys([API_KEY])
        self.ingest.check_history_texts = True
        # A real engine's database is the caller's; a fake is this import's own.
        self.own_ch = ch is None
        self.ch = ch or FakeClickHouse(user="importer", password=CH_PASSWORD, database="velmora_test")

    def close(self):
        self.ingest.stop()
        if self.own_ch:
            self.ch.stop()

    def args(self, *extra):
        a = ["import", "wandb", self.root, "--api-key", API_KEY]
        if self.method == "direct":
            a.append("--direct")
        elif self.method == "bulk":
            a += ["--method", "bulk"]
        return a + list(extra)

    def env(self, **extra):
        e = {"VELMORA_HOST": self.ingest.url, "CLICKHOUSE_URL": self.ch.url, "CLICKHOUSE_USER": "importer",
             "CLICKHOUSE_PASSWORD": CH_PASSWORD, "CLICKHOUSE_DATABASE": self.ch.database}
        e.update(extra)
        return e

    def run(self, *extra, env=None, timeout=120):
        return vp.run(self.args(*extra), home=self.home, env=self.env(**(env or {})), timeout=timeout)

    def spawn(self, *extra):
        return vp.spawn(self.args(*extra), self.home, env=self.env(), stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)

    def checkpoint(self):
        db = sqlite3.connect(os.path.join(self.root, CHECKPOINT))
        try:
            runs = {r[0]: (r[1], r[2]) for r in db.execute("SELECT external_id, phase, generation FROM runs")}
            files = {r[0]: r[1] for r in db.execute("SELECT path, status FROM files")}
        finally:
            db.close()
        return runs, files

    # The points that landed, per registered run id: (metric, step) -> [values].
    def landed_scalars(self):
        by_key = collections.defaultdict(lambda: collections.defaultdict(list))
        keys = {info["storage_key"]: rid for rid, info in self.ingest.runs.items()}
        if self.method == "pipeline":
            for row in self.ingest.datapoints:
                by_key[keys[row[0]]][(tsv_unescape(row[1]), int(row[2]))].append(row[3])
        elif self.method == "direct":
            for row in self.ch.rows["datapoints_raw"]:
                by_key[keys[row["run_id"]]][(row["metric"], row["step"])].append(value_text(row["value"]))
        else:
            for load in self.ingest.bulk_loads:
                if load["table"] != "datapoints_raw":
                    continue
                data = [u.data for k, u in self.ingest.uploads.items() if k.startswith(load["storage_key"] + "/datapoints_raw")]
                assert len(data) >= 1
                for row in dump_parquet(data[-1]):
                    by_key[keys[row["run_id"]]][(row["metric"], row["step"])].append(as_float(row["value"], "DOUBLE"))
        return by_key

    def landed_histograms(self):
        keys = {info["storage_key"]: rid for rid, info in self.ingest.runs.items()}
        counts = collections.Counter()
        if self.method == "pipeline":
            for row in self.ingest.histograms:
                counts[(keys[row[0]], tsv_unescape(row[1]), int(row[2]))] += 1
        elif self.method == "direct":
            for row in self.ch.rows["histograms_raw"]:
                counts[(keys[row["run_id"]], row["metric"], row["step"])] += 1
        return counts


@pytest.fixture(params=["pipeline", "bulk", "direct"])
def imp(request, tmp_path):
    i = Import(str(tmp_path), request.param)
    yield i
    i.close()


def check_every_point_once(imp):
    landed = imp.landed_scalars()
    for project, run_id, entity, node, parts, _ in RUNS:
        rid = run_key(entity, node, run_id)
        want = expected_scalars(parts)
        got = landed[rid]
        assert set(got) == set(want), rid
        for key, values in got.items():
            assert len(values) == 1, (rid, key, values)
            if imp.method == "bulk":
                assert same_value(values[0], want[key]), (rid, key)  # full precision
            else:
                assert values[0] == value_text(want[key]), (rid, key)
    if imp.method != "bulk":
        hist = imp.landed_histograms()
        assert hist and max(hist.values()) == 1


def test_each_method_lands_every_point_exactly_once_and_a_rerun_sends_only_the_key_check(imp):
    r = imp.run()
    assert r.status == 0, r.stderr
    assert "Import complete:" in r.stdout and "  Runs: 3/3 succeeded, 0 failed" in r.stdout
    check_every_point_once(imp)

    ids = {run_key(e, n, rid): (e, rid) for _, rid, e, n, _, _ in RUNS}
    assert set(imp.ingest.runs) == set(ids)
    for rid, (entity, wandb_id) in ids.items():
        init = imp.ingest.runs[rid]["init"]
        if entity is None:
            assert rid == "wandb-" + wandb_id and "provenance_metadata" not in init
        else:
            assert len(rid) == len("wandbimp_") + 24 and init["provenance_metadata"]["source"] == "wandb"
        assert "_wandb" not in init["config"]
    # Metric definitions once per run; one snapshot at the largest step.
    assert sorted(c["run_id"] for c in imp.ingest.configs) == sorted(ids)
    steps = {s["run_id"]: s["current_step"] for s in imp.ingest.snapshots}
    for _, rid, e, n, parts, _ in RUNS:
        assert steps[run_key(e, n, rid)] == max(s for _, s in expected_scalars(parts))
    # Media with their sniffed sizes and rates; one stop per run, last.
    media = [b for p, b in imp.ingest.registered if p == "/ingest/media/register"]
    images = sorted((m.get("width"), m.get("height")) for m in media if m["media_type"] == "image")
    assert images == [(8, 4), (9, 4)]
    assert {m.get("sample_rate") for m in media if m["media_type"] == "audio"} == {16000}
    paths = [q.path for q in imp.ingest.requests]
    for rid in ids:
        mine = [i for i, q in enumerate(imp.ingest.requests) if (q.json or {}).get("run_id") == rid]
        assert paths[mine[-1]] == "/ingest/stop"
        assert [paths[i] for i in mine].count("/ingest/stop") == 1
    runs, files = imp.checkpoint()
    assert {rid: phase for rid, (phase, _) in runs.items()} == {rid: "finished" for rid in ids}
    assert all(gen == imp.ingest.runs[rid]["generation"] for rid, (_, gen) in runs.items())
    assert len(files) == 5 and set(files.values()) == {"done"}

    before = len(imp.ingest.requests)
    ch_before = len(imp.ch.requests)
    again = imp.run()
    assert again.status == 0, again.stderr
    assert "All runs already imported (checkpoint up to date)" in again.stdout
    assert [q.path for q in imp.ingest.requests[before:]] == ["/ingest/verify-key"]
    # The direct method checks its connection again, and writes nothing.
    assert all(q.statement.startswith("SELECT 1") for q in imp.ch.requests[ch_before:])
    assert API_KEY not in r.stdout + r.stderr + again.stdout + again.stderr
    assert CH_PASSWORD not in r.stdout + r.stderr + again.stdout + again.stderr


@pytest.mark.parametrize("table,tsv,fault", [
    ("datapoints_raw", "k\tm\t1\t0.5\t1.000\nk\tm\t2\t-1.23457e6\t0.000\nk\tm\t3\t1000000\t2.500\n", None),
    ("datapoints_raw", "k\tm\t1\t0.5\t1.000\nk\tm\t2\t0.500000\t1.000\n", "line 2"),  # not the shortest text
    ("datapoints_raw", "k\tm\t1\t0.30000000000000004\t1.000\nk\tm\t2\t-0\t1.000\nk\tm\t3\t5e-324\t1.000\n", None),
    ("datapoints_raw", "k\tm\t1\t0.300000000000000044\t1.000\n", "line 1"),
    ("datapoints_raw", "k\tm\t1\tNaN\t1.000\n", "line 1"),
    ("datapoints_raw", "k\tm\t1\t1e+05\t1.000\n", "line 1"),
    ("datapoints_raw", "k\tm\t-1\t1\t1.000\n", "line 1"),
    ("datapoints_raw", "k\tm\t1\t1\t1.5\n", "line 1"),
    ("datapoints_raw", "k\tm\textra\t1\t1\t1.000\n", "line 1"),  # an unescaped tab shifts the columns
    ("histograms_raw", "k\tm\t1\t[-1,0.0625,NaN]\t[1,2]\t5.000\n", None),
    ("histograms_raw", "k\tm\t1\t[-1.0e3]\t[1]\t5.000\n", "line 1"),
    ("histograms_raw", "k\tm\t1\t[0,1]\t[-1]\t5.000\n", "line 1"),
])
def test_the_fake_ingest_refuses_history_texts_the_converter_never_writes(table, tsv, fault):
    import urllib.request
    import urllib.error
    from fake_ingest import batch_id
    with FakeIngest() as fake:
        fake.check_history_texts = True
        fake.add_run("r1", storage_key="k")
        member = "datapoints" if table == "datapoints_raw" else "histograms"
        body = {"run_id": "r1", "generation": 1, member + "_tsv": tsv, member + "_batch_id": batch_id("k", table, tsv)}
        req = urllib.request.Request(fake.url + "/ingest/batch", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        if fault is None:
            assert status == 200, text
            assert len(fake.datapoints if member == "datapoints" else fake.histograms) == tsv.count("\n")
        else:
            assert status == 400 and fault in text, text
            assert not fake.datapoints and not fake.histograms


def hold_first_write(imp):
    """The first history write is applied, then its reply held; the
    service's report that it applied it, once it has."""
    if imp.method == "direct":
        imp.ch.script("insert:datapoints_raw", {"hold": True})
        return lambda: imp.ch.held
    imp.ingest.script("/ingest/batch" if imp.method == "pipeline" else "/ingest/bulk", {"hold": True})
    return lambda: imp.ingest.held


def kill_when(imp, seen, *args):
    """Starts the import with `args` and kills it once `seen()` holds."""
    p = imp.spawn(*args)
    try:
        wait_for(seen)
        p.send_signal(signal.SIGKILL)
    finally:
        p.wait(timeout=30)


def test_sigkill_while_a_write_is_applied_then_rerun_lands_every_point_once(imp):
    kill_when(imp, hold_first_write(imp), "--concurrency", "2")
    r = imp.run()
    assert r.status == 0, r.stderr
    check_every_point_once(imp)
    if imp.method == "bulk":
        # The rerun commits the applied file under the id the service knows.
        held = imp.ingest.held[0].json
        again = [q.json for q in imp.ingest.requests_to("/ingest/bulk")
                 if q.json["run_id"] == held["run_id"] and q.json["table"] == held["table"]]
        assert len(again) == 2 and again[1]["batch_id"] == held["batch_id"], again
    if imp.method == "direct":
        # The rerun deleted the interrupted attempt's generation too.
        assert any(d[2] == 1 for d in imp.ch.deletes)


def test_direct_two_attempts_killed_in_a_row_leave_no_row_twice(tmp_path):
    """The first attempt dies with rows inserted, the second after its
    registration but before its delete: the third still removes the first's
    rows."""
    one = [("p", "r1", "ent", "node-1", ["history_2.parquet"], False)]
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, one)
        for step in ({"hold": True}, None):
            if step:
                imp.ch.script("insert:datapoints_raw", step)
                seen = lambda: imp.ch.held
            else:
                imp.ch.script("delete", {"status": 503, "delay": 60})  # held, never applied
                seen = lambda: imp.ch.statements("delete")
            kill_when(imp, seen)
        assert imp.ch.rows["datapoints_raw"] and not imp.ch.deletes
        r = imp.run()
        assert r.status == 0, r.stderr
        rows = imp.ch.rows["datapoints_raw"]
        keys = [(row["metric"], row["step"]) for row in rows]
        assert len(keys) == len(set(keys)) == len(expected_scalars(["history_2.parquet"]))
        assert {row["generation"] for row in rows} == {3}
        # Every generation of the three registrations was deleted from both tables.
        assert sorted((d[0], d[2]) for d in imp.ch.deletes) == sorted(
            (t, g) for t in ("datapoints_raw", "histograms_raw") for g in (1, 2, 3))
    finally:
        imp.close()


UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def query_params(target):
    """The parameters of a request target, each value checked to be
    percent-encoded as ClickHouse is sent them: unreserved bytes as they are,
    every other byte %XX with upper-case hex."""
    out = {}
    for pair in target.split("?", 1)[1].split("&"):
        name, _, raw = pair.partition("=")
        i = 0
        while i < len(raw):
            if raw[i] == "%":
                assert all(c in "0123456789ABCDEF" for c in raw[i + 1:i + 3]) and len(raw) >= i + 3, (name, raw)
                i += 3
            else:
                assert ord(raw[i]) in UNRESERVED, (name, raw[i], raw)
                i += 1
        out[name] = urllib.parse.unquote_to_bytes(raw).decode("utf-8")
    return out


def direct_import_of_one_run(tmp_path, storage_key):
    """A direct import of one run that the service registers under
    `storage_key`, generation 41; returns it with the run's id."""
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, [("p", "r1", "ent", "node-1", ["history_3.parquet"], False)])
        rid = run_key("ent", "node-1", "r1")
        imp.ingest.add_run(rid, storage_key=storage_key, generation=41)
    except BaseException:
        imp.close()
        raise
    return imp, rid


def test_direct_statements_carry_batch_ids_of_their_bodies_and_encoded_parameters(tmp_path):
    key = "sk 1/\u00e9+&=%"  # every kind of byte the encoding must treat
    imp, rid = direct_import_of_one_run(tmp_path, key)
    try:
        # Resumed from its recorded phase, so the delete goes out too.
        make_checkpoint(imp.root, rid, "init", 40)
        r = imp.run()
        assert r.status == 0, r.stderr
        inserts = imp.ch.statements("insert")
        deletes = imp.ch.statements("delete")
        assert inserts and len(deletes) == 4  # two generations, two tables
        attempts = set()
        for q in inserts:
            params = query_params(q.target)
            table = "datapoints_raw" if "`datapoints_raw`" in params["query"] else "histograms_raw"
            digest = hashlib.sha256(b"direct-tsv\0" + table.encode() + b"\0" + q.body).hexdigest()
            assert params["param_batch_id"] == "direct-tsv:%s:%s" % (table, digest)
            assert params["param_org_id"] == "org_test" and params["param_generation"] == "41"
            # Retries of this insert carry the same token; a rerun's would not,
            # even under the same generation.
            token = params["insert_deduplication_token"]
            assert re.fullmatch(re.escape(params["param_batch_id"]) + r":41:[0-9a-f]{32}", token), token
            attempts.add(token.rsplit(":", 1)[1])
            assert all(line.startswith(key.encode() + b"\t") for line in q.body.split(b"\n")[:-1])
        for q in deletes:
            params = query_params(q.target)
            assert params["param_run_id"] == key
            assert params["query"].startswith("ALTER TABLE `velmora_test`.")
        assert sorted(query_params(q.target)["param_generation"] for q in deletes) == ["40", "40", "41", "41"]
        assert len(attempts) == 1  # one attempt, one id for all its inserts
        assert imp.ch.rows["datapoints_raw"] and {row["run_id"] for row in imp.ch.rows["datapoints_raw"]} == {key}
    finally:
        imp.close()


def remove_checkpoint(root):
    """What a fresh copy of the export folder, or another machine, has."""
    for suffix in ("", "-wal", "-shm", "-journal"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(root, CHECKPOINT + suffix))


def test_direct_without_its_checkpoint_asks_the_tables_by_bound_parameters_and_deletes_only_what_is_there(
        tmp_path):
    key = "sk 1/\u00e9+&=%' OR 1=1 --"
    imp, rid = direct_import_of_one_run(tmp_path, key)
    try:
        imp.ingest.keep_generation = True
        # The first insert is applied, its answer never comes, the process dies.
        imp.ch.script("insert:datapoints_raw", {"hold": True})
        kill_when(imp, lambda: imp.ch.held)
        # A run new to the table was asked about, not deleted from.
        assert len(imp.ch.statements("presence", "datapoints_raw")) == 1 and imp.ch.deletes == []
        remove_checkpoint(imp.root)
        r = imp.run()
        assert r.status == 0, r.stderr
        rows = imp.ch.rows["datapoints_raw"]
        keys = [(row["metric"], row["step"]) for row in rows]
        assert len(keys) == len(set(keys)) == len(expected_scalars(["history_3.parquet"]))
        assert {row["generation"] for row in rows} == {41}
        # The one table holding rows of the generation had them deleted.
        assert [(d[0], d[1], d[2]) for d in imp.ch.deletes] == [("datapoints_raw", key, 41)]
        asked = imp.ch.statements("presence")
        assert sorted(q.query["query"].split("`")[3] for q in asked) == [
            "datapoints_raw", "datapoints_raw", "histograms_raw"]
        for q in asked:
            params = query_params(q.target)
            assert params["param_run_id"] == key and params["param_generation"] == "41"
            assert "sk 1" not in params["query"]
    finally:
        imp.close()


def test_direct_fails_the_run_when_the_tables_cannot_say_what_is_left(tmp_path):
    one = [("p", "r1", "ent", "node-1", ["history_2.parquet"], False)]
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, one)
        imp.ch.script("presence", {"status": 200, "body": "maybe\n"})
        r = imp.run()
        assert r.status == 1
        assert "[scalar delete] " in r.stderr and "maybe" in r.stderr, r.stderr
        assert imp.ch.rows["datapoints_raw"] == [] and imp.ch.deletes == []
    finally:
        imp.close()


def make_checkpoint(root, run_id, phase, generation):
    db = sqlite3.connect(os.path.join(root, CHECKPOINT))
    try:
        db.execute("CREATE TABLE runs (external_id TEXT PRIMARY KEY, phase TEXT NOT NULL, timestamp REAL NOT NULL, "
                   "error_message TEXT, generation INTEGER NOT NULL DEFAULT 0)")
        db.execute("INSERT INTO runs VALUES (?, ?, 0, NULL, ?)", (run_id, phase, generation))
        db.commit()
    finally:
        db.close()


def test_ctrl_c_finishes_runs_in_flight_and_the_rerun_completes_the_rest(tmp_path):
    imp = Import(str(tmp_path), "pipeline")
    try:
        imp.ingest.script("/ingest/batch", {"delay": 2})
        p = imp.spawn("--concurrency", "1")
        wait_for(lambda: imp.ingest.requests_to("/ingest/batch"))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        # Runs left behind: not the status of a complete import.
        assert p.returncode == 130, err
        assert b"Ctrl-C received, finishing in-flight tasks..." in err
        assert b"  Cancelled by Ctrl-C (checkpoint saved, re-run to resume)" in out
        assert b"  Runs: 1/3 succeeded, 0 failed" in out
        r = imp.run()
        assert r.status == 0, r.stderr
        assert "  Runs: 2/2 succeeded, 0 failed" in r.stdout
        check_every_point_once(imp)
    finally:
        imp.close()


@pytest.mark.parametrize("case", ["missing part", "unit", "sample", "clickhouse env", "clickhouse password",
                                  "clickhouse url query", "clickhouse url password", "clickhouse database"])
def test_bad_input_fails_before_anything_is_written(tmp_path, case):
    imp = Import(str(tmp_path), "direct" if case.startswith("clickhouse") else "pipeline")
    try:
        extra, env = [], {}
        if case == "missing part":
            os.remove(os.path.join(imp.root, "alpha", "a2", "history_2.parquet"))
            message = "references missing parquet files: " + os.path.join(imp.root, "alpha", "a2", "history_2.parquet")
        elif case == "unit":
            extra = ["--started-after", "3Fortnights"]
            message = ("unknown duration unit 'fortnights' in '3Fortnights'. Use d/w/mo/months/y "
                       "(e.g. 90d, 3months, 1y)")
        elif case == "sample":
            extra = ["--sample", "0"]
            message = "--sample must be >= 1"
        elif case == "clickhouse env":
            env = {"CLICKHOUSE_USER": None, "CLICKHOUSE_DATABASE": None}
            message = ("Missing ClickHouse env vars: CLICKHOUSE_USER, CLICKHOUSE_DATABASE. Run with: bunx dotenvx run "
                       "-f .env.convex_<staging|prod> -- velmora import wandb ...")
        elif case == "clickhouse url query":
            # Every statement would become the URL's own query.
            env = {"CLICKHOUSE_URL": imp.ch.url + "/?query=SELECT%201#"}
            message = "Invalid CLICKHOUSE_URL: a ClickHouse URL cannot carry a query or a fragment"
        elif case == "clickhouse url password":
            env = {"CLICKHOUSE_URL": "http://importer:%s@127.0.0.1:1" % CH_PASSWORD}
            message = "ClickHouse connectivity check failed: error sending request for url (http://127.0.0.1:1/?query="
        elif case == "clickhouse database":
            env = {"CLICKHOUSE_DATABASE": "velmora_test\\"}  # would swallow the closing backtick
            message = "Invalid CLICKHOUSE_DATABASE: a database name cannot hold a backtick, a backslash"
        else:
            env = {"CLICKHOUSE_PASSWORD": "wrong-" + CH_PASSWORD}
            message = "ClickHouse connectivity check failed: 403"
        r = imp.run(*extra, env=env)
        assert r.status == 1
        assert r.stderr.startswith("Error: ") and message in r.stderr, r.stderr
        assert [q.path for q in imp.ingest.requests] in ([], ["/ingest/verify-key"])
        assert not [q for q in imp.ch.requests if not q.statement.startswith("SELECT 1")]
        if case in ("clickhouse url query", "clickhouse database"):
            assert imp.ch.requests == []
        assert not os.path.exists(os.path.join(imp.root, CHECKPOINT))
        assert CH_PASSWORD not in r.stdout + r.stderr and API_KEY not in r.stdout + r.stderr
    finally:
        imp.close()


def test_a_corrupt_part_fails_its_run_alone_and_the_status_says_so(tmp_path):
    imp = Import(str(tmp_path), "pipeline")
    try:
        with open(os.path.join(imp.root, "alpha", "a2", "history_2.parquet"), "r+b") as f:
            f.seek(100)
            f.write(b"\xff" * 200)
        r = imp.run()
        assert r.status == 1
        bad = run_key(None, None, "a2")
        assert "  Conversion error for %s: " % bad in r.stderr
        assert "  Runs: 2/3 succeeded, 1 failed" in r.stdout
        assert "  Re-run to retry failed imports (checkpoint saved)" in r.stdout
        assert r.stderr.rstrip().endswith('Error: "1 of 3 runs failed to import"')
        assert bad not in imp.ingest.runs
        runs, _ = imp.checkpoint()
        assert runs[bad][0] == "error"
        assert sum(1 for rid, (phase, _) in runs.items() if phase == "finished") == 2
    finally:
        imp.close()


@pytest.mark.parametrize("target", ["file outside", "device"])
def test_a_history_part_linked_out_of_its_run_fails_that_run_until_it_is_fixed(tmp_path, target):
    # Imported without the part, the run would count as done with none of
    # its points, and a rerun would never look at it again.
    imp = Import(str(tmp_path), "pipeline")
    try:
        run_dir = os.path.join(imp.root, "alpha", "a2")
        part = os.path.join(run_dir, "history_2.parquet")
        kept = str(tmp_path / "kept.parquet")
        shutil.move(part, kept)
        os.symlink(kept if target == "file outside" else "/dev/zero", part)
        message = "Manifest %s references a history file outside its run folder: %s" % (
            os.path.join(run_dir, "run.json"), part)
        bad = run_key(None, None, "a2")

        # The reports warn and go on; the import fails the run.
        dry = imp.run("--dry-run")
        assert dry.status == 0 and "  Warning: failed to count rows for %s: %s" % (bad, message) in dry.stderr, \
            dry.stderr

        r = imp.run()
        assert r.status == 1
        assert "  Conversion error for %s: %s" % (bad, message) in r.stderr
        assert "  Runs: 2/3 succeeded, 1 failed" in r.stdout
        assert r.stderr.rstrip().endswith('Error: "1 of 3 runs failed to import"')
        assert bad not in imp.ingest.runs
        runs, files = imp.checkpoint()
        assert runs[bad][0] == "error" and part not in files

        again = imp.run()
        assert again.status == 1
        assert "  Conversion error for %s: %s" % (bad, message) in again.stderr
        assert "  Runs: 0/1 succeeded, 1 failed" in again.stdout

        os.remove(part)
        shutil.move(kept, part)
        fixed = imp.run()
        assert fixed.status == 0, fixed.stderr
        assert "  Runs: 1/1 succeeded, 0 failed" in fixed.stdout
        check_every_point_once(imp)
    finally:
        imp.close()


def on_terminal(imp, *extra):
    """Runs the import with standard error on a pseudo-terminal; returns its
    status, standard output and everything the terminal received."""
    status, out, seen = vp.run_on_terminal(imp.args(*extra), imp.home,
                                           imp.env(NO_COLOR=None, TERM="xterm"))
    return status, out.decode(errors="replace"), seen.decode(errors="replace")


def test_the_progress_bar_counts_a_failed_run_as_soon_as_it_is_reported(tmp_path):
    imp = Import(str(tmp_path), "pipeline")
    try:
        with open(os.path.join(imp.root, "alpha", "a2", "history_2.parquet"), "r+b") as f:
            f.seek(100)
            f.write(b"\xff" * 200)
        status, out, seen = on_terminal(imp)
        assert status == 1, seen
        assert "  Runs: 2/3 succeeded, 1 failed" in out
        after = seen[seen.index("  Conversion error for %s: " % run_key(None, None, "a2")):].split("\n", 1)[1]
        # The bar drawn again under the line already counts the run.
        drawn = [d for d in after.split("\r\x1b[2K") if d.strip()]
        assert drawn and "| 1 errors" in drawn[0], after
    finally:
        imp.close()


def test_a_full_temporary_folder_fails_the_runs_naming_the_folder(tmp_path):
    # A tmpfs of its own, filled up, in a mount namespace of the command's
    # own: the converted lines cannot be spooled there.
    imp = Import(str(tmp_path), "pipeline")
    try:
        tiny = str(tmp_path / "tiny")
        os.makedirs(tiny)
        fill = 'mount -t tmpfs -o size=64k tmpfs "$1" || exit 97; cat /dev/zero > "$1/fill" 2>/dev/null; shift; exec "$@"'
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", fill, "sh", tiny,
                            vp.VELMORA_BIN, *imp.args()], env=vp.clean_env(imp.home, imp.env(TMPDIR=tiny)),
                           cwd=imp.home, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        stderr = p.stderr.decode(errors="replace")
        if p.returncode == 97 or "unshare failed" in stderr:
            pytest.skip("no mount namespace of its own for this test: " + stderr.strip())
        assert p.returncode == 1, stderr
        message = "Failed to write a temporary file in %s: No space left on device (os error 28)" % tiny
        for _, run_id, entity, node, _, _ in RUNS:
            assert "  Conversion error for %s: %s" % (run_key(entity, node, run_id), message) in stderr
        assert stderr.rstrip().endswith('Error: "3 of 3 runs failed to import"')
    finally:
        imp.close()


def test_a_key_the_service_does_not_accept_stops_the_import(tmp_path):
    imp = Import(str(tmp_path), "pipeline")
    try:
        imp.ingest.script("/ingest/verify-key", {"status": 200, "body": {"ok": False, "orgName": "X", "orgId": "o"}})
        r = imp.run()
        assert r.status == 1
        assert "API key was rejected by the server" in r.stderr
        assert [q.path for q in imp.ingest.requests] == ["/ingest/verify-key"]
        assert not os.path.exists(os.path.join(imp.root, CHECKPOINT))
    finally:
        imp.close()


@pytest.mark.parametrize("flag,lines", [
    ("--dry-run", ["Dry run \u2014 scanning 3 runs...", "  Runs:       3", "  Method:         pipeline",
                   "  Top projects:"]),
    ("--inspect", ["Inspecting first 3 of 3 runs:", "  Project:  alpha", "  Sample TSV (first 10 rows):",
                   "  Init info:", "  Finish payload:"]),
    ("--estimate", ["Estimating import size from 3 runs...", "  Parquet files:  5 (0.0 GB)",
                    "  ClickHouse compressed (estimated):"]),
])
def test_reports_need_no_key_no_network_and_no_checkpoint(tmp_path, flag, lines):
    root = make_export(str(tmp_path / "export"))
    r = vp.run(["import", "wandb", root, flag], env={"VELMORA_HOST": "127.0.0.1:1"})
    assert r.status == 0, r.stderr
    out = r.stdout.split("\n")
    for line in lines:
        assert line in out, line
    assert out[:4] == ["Detected new manifest format (run.json)", "Scanning %s..." % root,
                       "Found 3 runs across 2 projects", "Loading metadata..."]
    assert not os.path.exists(os.path.join(root, CHECKPOINT))


# A source that is no folder counts as a legacy export: its layout line and
# the scan's line come first, then the scanner's error alone.
@pytest.mark.parametrize("kind", ["missing", "a file"])
@pytest.mark.parametrize("legacy", [False, True])
def test_a_source_that_is_no_folder_is_scanned_as_legacy_and_said_so(tmp_path, kind, legacy):
    source = str(tmp_path / "nonexistent")
    if kind == "a file":
        with open(source, "w") as f:
            f.write("not an export\n")
    r = vp.run(["import", "wandb", source, "--api-key", API_KEY] + (["--legacy"] if legacy else []),
               env={"VELMORA_HOST": "127.0.0.1:1"})
    assert r.status == 1
    layout = "Using legacy format scanner (--legacy)" if legacy else "Detected legacy format (parquet files)"
    assert r.stdout == "%s\nScanning %s...\n" % (layout, source)
    assert r.stderr.startswith("Error: ") and "Source directory does not exist: %s" % source in r.stderr, r.stderr
    assert r.stderr.count("\n") == 1, r.stderr


def test_a_folder_without_importable_runs_names_the_layout_looked_for(tmp_path):
    root = make_export(str(tmp_path / "export"))
    too_deep = os.path.join(root, "alpha")
    r = vp.run(["import", "wandb", too_deep, "--api-key", API_KEY], env={"VELMORA_HOST": "127.0.0.1:1"})
    assert r.status == 0, r.stderr
    assert r.stdout.split("\n")[-3:] == [
        "No importable runs found in %s" % too_deep,
        "Looked for %s/<project>/<run>/run.json, or legacy history files "
        "%s/<project>/<run>/qelv_<name>_<run id>_<part>.runhistory.parquet" % (too_deep, too_deep), ""]
    assert not os.path.exists(os.path.join(too_deep, CHECKPOINT))


def test_direct_keeps_at_most_four_statements_in_flight_with_the_org_id_of_the_key(tmp_path):
    many = [("p%d" % (i % 2), "r%d" % i, "ent", "node-%d" % i, ["history_2.parquet"], False) for i in range(6)]
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, many)
        imp.ch.script("insert", *([{"delay": 0.5}] * 12))
        r = imp.run("--concurrency", "20")
        assert r.status == 0, r.stderr
        assert 2 <= imp.ch.max_in_flight <= 4
        rows = imp.ch.rows["datapoints_raw"] + imp.ch.rows["histograms_raw"]
        assert rows and {row["org_id"] for row in rows} == {"org_test"}
        assert len(imp.ch.rows["datapoints_raw"]) == 6 * len(expected_scalars(["history_2.parquet"]))
    finally:
        imp.close()


@pytest.mark.parametrize("steps,status,lines", [
    ([503, 503, 503, 200], 0, [", retrying (1/3)...", ", retrying (2/3)...", ", retrying (3/3)..."]),
    ([503, 429, 200], 0, [", retrying (1/3)...", ", retrying (2/8)..."]),
    ([400], 1, []),
])
def test_direct_retries_by_the_reply(tmp_path, steps, status, lines):
    one = [("p", "r1", "ent", "node-1", ["history_2.parquet"], False)]
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, one)
        imp.ch.script("insert:datapoints_raw", *steps)
        r = imp.run()
        assert r.status == status, r.stderr
        retry_lines = [l for l in r.stderr.split("\n") if "retrying" in l]
        assert [l[l.index(", retrying"):] for l in retry_lines] == lines
        if status:
            assert "  Error importing %s: [scalar batch 1/1] " % run_key("ent", "node-1", "r1") in r.stderr
            assert len(imp.ch.statements("insert", "datapoints_raw")) == 1
        else:
            assert len(imp.ch.rows["datapoints_raw"]) == len(expected_scalars(["history_2.parquet"]))
    finally:
        imp.close()


# The retry lines quote the ClickHouse reply: a clipboard write (OSC 52), a
# link (OSC 8), a screen clear, a reversal, a carriage return and a C1 CSI
# are shown as escapes, on the final line of the run too.
def test_direct_retry_lines_show_a_hostile_reply_without_obeying_it(tmp_path):
    one = [("p", "r1", "ent", "node-1", ["history_2.parquet"], False)]
    body = ("\x1b]52;c;ZXZpbA==\x07\x1b]8;;http://x.test/\x1b\\link\x1b]8;;\x1b\\\x1b[2J"
            "\u202eexe.txt\rforged\u009b31m")
    shown = ("\\x1b]52;c;ZXZpbA==\\x07\\x1b]8;;http://x.test/\\x1b\\link\\x1b]8;;\\x1b\\\\x1b[2J"
             "\\u{202e}exe.txt\\rforged\\x9b31m")
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, one)
        imp.ch.script("insert:datapoints_raw", *([{"status": 503, "body": body}] * 4))
        r = imp.run()
        assert r.status == 1, r.stderr
        for raw in ("\x1b", "\x07", "\u202e", "\u009b"):
            assert raw not in r.stderr + r.stdout, repr(raw)
        retry_lines = [l for l in r.stderr.split("\n") if "retrying" in l or "final retry" in l]
        assert len(retry_lines) == 4, r.stderr
        assert retry_lines[0].endswith(": " + shown + ", retrying (1/3)..."), retry_lines[0]
        assert retry_lines[3].endswith(": " + shown + " (final retry)"), retry_lines[3]
    finally:
        imp.close()


def test_a_fifo_as_a_history_part_ends_the_dry_run_with_a_warning_naming_it(tmp_path):
    # Nothing ever writes to the FIFO: an open or read that waited on it
    # would hang here until the timeout.
    root = make_export(str(tmp_path / "export"))
    part = os.path.join(root, "alpha", "a2", "history_2.parquet")
    os.remove(part)
    os.mkfifo(part)
    r = vp.run(["import", "wandb", root, "--dry-run"], env={"VELMORA_HOST": "127.0.0.1:1"}, timeout=10)
    assert r.status == 0, r.stderr
    assert "references a history file that is not a regular file: %s" % part in r.stderr


def test_a_fifo_in_the_legacy_layout_is_refused_when_read_not_waited_on(tmp_path):
    run_dir = tmp_path / "export" / "proj" / "run"
    run_dir.mkdir(parents=True)
    part = str(run_dir / "qelv_proj_abc1_0.runhistory.parquet")
    os.mkfifo(part)
    r = vp.run(["import", "wandb", str(tmp_path / "export"), "--dry-run"], env={"VELMORA_HOST": "127.0.0.1:1"},
               timeout=10)
    assert r.status == 0, r.stderr
    assert "  Warning: failed to count rows for wandb-abc1: Failed to open %s: not a regular file" % part in r.stderr


# Folder and project names and the organisation the service names are data:
# their line feeds and escape sequences are shown, never obeyed.
def test_outside_text_in_tables_and_notices_is_made_visible(tmp_path):
    evil = "x\n\x1b[2J"
    shown = "x\\n\\x1b[2J"
    runs = [("p" + evil, "a1", "ent", "node-a1", ["history_0.parquet"], False)] + RUNS[1:]
    root = make_export(str(tmp_path / "export"), runs)
    r = vp.run(["import", "wandb", root, "--dry-run"], env={"VELMORA_HOST": "127.0.0.1:1"})
    assert r.status == 0, r.stderr
    assert "\x1b" not in r.stdout
    assert [line for line in r.stdout.split("\n") if line.startswith("  p")] == \
        ["  %-30s %12s %12s" % ("p" + shown, "1.1K", "133")], r.stdout

    imp = Import(str(tmp_path / "run"), "pipeline")
    try:
        imp.ingest.script("/ingest/verify-key", {"status": 200, "body": {"ok": True, "orgName": "Org" + evil,
                                                                        "orgId": "org_test"}})
        r = imp.run()
        assert r.status == 0, r.stderr
        assert "Authenticated as org: Org" + shown + "\n" in r.stdout
        assert "\x1b" not in r.stdout + r.stderr
    finally:
        imp.close()


def test_bulk_puts_that_fail_are_sent_whole_again_from_their_files(tmp_path):
    # The tables are uploaded from the files the conversion wrote; an attempt
    # that failed after its body went out, or whose connection dropped, is
    # followed by one that sends the whole file again.
    imp = Import(str(tmp_path), "bulk")
    try:
        imp.ingest.script("PUT /_upload", 503, {"close": True})
        r = imp.run()
        assert r.status == 0, r.stderr
        puts = [q for q in imp.ingest.requests if q.method == "PUT"]
        assert len(puts) == len(imp.ingest.uploads) + 2
        tables = [u for k, u in imp.ingest.uploads.items() if "/datapoints_raw" in k or "/histograms_raw" in k]
        assert tables
        for upload in tables:
            assert upload.data[:4] == b"PAR1" and upload.data[-4:] == b"PAR1"
        assert all(len(q.body) == int(q.header("Content-Length")) for q in puts)
        check_every_point_once(imp)
    finally:
        imp.close()
