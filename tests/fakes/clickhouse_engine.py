"""A real ClickHouse engine for end-to-end tests: tests/oracle's HTTP front
over chdb, started as a node process on 127.0.0.1. Its start-up costs about
a second, so a test module shares one engine and gives each test a database
of its own.

    engine = ClickHouseEngine(user="u", password="p")
    db = engine.database()                   # a fresh database with both tables
    run_velmora(env={"CLICKHOUSE_URL": engine.url, "CLICKHOUSE_DATABASE": db.name, ...})
    db.rows["datapoints_raw"]                # what the engine stores, in the
                                             # fake's row shape (wall_time_ms)
    engine.script("insert", {"apply": True, "status": 503})   # applied, then 503
    engine.script("insert", {"apply": True, "hold": True})    # applied, never answered
"""

import itertools
import json
import math
import os
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import velmora_proc

ORACLE = os.path.join(velmora_proc.SOURCE_DIR, "tests", "oracle")

# The columns of the platform's two tables. A replicated table drops an
# insert whose deduplication token it has seen; a plain MergeTree does the
# same once given a deduplication window.
TABLES = {
    "datapoints_raw": "org_id String, run_id String, metric String, step UInt64, value Float64, "
                      "wall_time DateTime64(3), batch_id String, generation UInt32 DEFAULT 0",
    "histograms_raw": "org_id String, run_id String, metric String, step UInt64, bin_edges Array(Float64), "
                      "counts Array(UInt64), wall_time DateTime64(3), batch_id String, generation UInt32 DEFAULT 0",
}
_names = itertools.count(1)


class EngineError(Exception):
    pass


class ClickHouseEngine:
    def __init__(self, user="default", password="secret"):
        self.user, self.password = user, password
        self._dir = tempfile.TemporaryDirectory(prefix="velmora-engine-")
        port_file = os.path.join(self._dir.name, "port")
        self._proc = subprocess.Popen(
            ["node", "clickhouse_front.mjs", "--port-file", port_file, "--user", user, "--password", password,
             "--data", os.path.join(self._dir.name, "data")],
            cwd=ORACLE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not os.path.exists(port_file):
            if self._proc.poll() is not None:
                raise EngineError("the ClickHouse front did not start: " + self._proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.stop()
                raise EngineError("the ClickHouse front did not start within 60 s")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "http://127.0.0.1:%d" % self.port

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stderr.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def query(self, statement, **params):
        """Runs one statement with the credentials; returns the reply text."""
        q = {"query": statement}
        q.update({"param_" + k: str(v) for k, v in params.items()})
        req = urllib.request.Request(self.url + "/?" + urllib.parse.urlencode(q), data=b"", method="POST",
                                     headers={"X-ClickHouse-User": self.user, "X-ClickHouse-Key": self.password})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return r.read().decode()
        except urllib.error.HTTPError as e:
            raise EngineError(e.read().decode()) from None

    def script(self, kind, *steps):
        """The next statements of `kind` ("insert" or "delete") follow these
        steps, one each: {"apply": bool, "delay": s, "hold": bool, "status": n}
        (run unless apply is false, then wait, then answer the status; with
        hold, answer nothing while the client's connection lasts)."""
        req = urllib.request.Request(self.url + "/_front/script", method="POST",
                                     data=json.dumps({"kind": kind, "steps": list(steps)}).encode())
        urllib.request.urlopen(req, timeout=10).read()

    def seen(self, kind):
        """How many statements of `kind` ("insert", "delete", "other") the
        front has received."""
        with urllib.request.urlopen(self.url + "/_front/seen", timeout=10) as r:
            return json.loads(r.read()).get(kind, 0)

    def database(self):
        return EngineDatabase(self, "velmora_t%d" % next(_names))


class EngineDatabase:
    """One database of the engine, with the platform's two tables."""

    def __init__(self, engine, name):
        self.engine, self.name = engine, name
        engine.query("CREATE DATABASE `%s`" % name)
        for table, columns in TABLES.items():
            engine.query("CREATE TABLE `%s`.`%s` (%s) ENGINE = MergeTree ORDER BY (org_id, run_id, metric, step) "
                         "SETTINGS non_replicated_deduplication_window = 1000" % (name, table, columns))

    @property
    def database(self):
        return self.name

    @property
    def url(self):
        return self.engine.url

    def select(self, table, where="1"):
        cols = ("org_id, run_id, metric, step, value" if table == "datapoints_raw"
                else "org_id, run_id, metric, step, bin_edges, counts")
        text = self.engine.query(
            "SELECT %s, toUnixTimestamp64Milli(wall_time) AS wall_time_ms, batch_id, generation FROM `%s`.`%s` "
            "WHERE %s FORMAT JSONEachRow SETTINGS output_format_json_quote_64bit_integers = 0, "
            "output_format_json_quote_denormals = 1" % (cols, self.name, table, where))
        rows = []
        for line in text.splitlines():
            row = json.loads(line)
            if isinstance(row.get("value"), str):
                row["value"] = float(row["value"])  # nan, inf and -inf come quoted
            if "bin_edges" in row:
                row["bin_edges"] = [float(e) if isinstance(e, str) else e for e in row["bin_edges"]]
            rows.append(row)
        return rows

    @property
    def rows(self):
        return {t: self.select(t) for t in TABLES}

    def remove_runs(self, run_ids):
        """What the platform's run cleanup does to the tables."""
        for table in TABLES:
            self.engine.query("ALTER TABLE `%s`.`%s` DELETE WHERE has({ids:Array(String)}, run_id) "
                              "SETTINGS mutations_sync = 1" % (self.name, table),
                              ids="[" + ",".join("'%s'" % i.replace("\\", "\\\\").replace("'", "\\'")
                                                 for i in sorted(run_ids)) + "]")


def same_float(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))
