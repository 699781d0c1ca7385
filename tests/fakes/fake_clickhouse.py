#!/usr/bin/python3
"""A local fake of the platform's ClickHouse HTTP interface, for tests and benchmarks.

Standard library only. It binds 127.0.0.1 on a free port, checks the
credentials, accepts exactly the statements the import sends (indentation
free), decodes their bodies strictly (TabSeparated or RowBinary), keeps the
rows, applies generation deletes, and records every request.

In pytest (tests/fakes is on sys.path):

    from fake_clickhouse import FakeClickHouse

    with FakeClickHouse(user="u", password="p", database="db") as ch:
        run_velmora(env={"CLICKHOUSE_URL": ch.url, ...})
        ch.requests                          # [Request(method, path, query, headers, body, conn)]
        ch.rows["datapoints_raw"]            # [{"org_id", "run_id", "metric", "step", "value",
                                             #   "wall_time_ms", "batch_id", "generation"}]
        ch.max_in_flight                     # most statements open at one time
        ch.script("insert:datapoints_raw", 503, 503, 200)
        ch.script("insert", {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"})
        ch.script("delete", {"apply": True, "delay": 5})   # applied, reply late
        ch.script("insert", {"hold": True})                # applied, never answered
        ch.held                              # the held requests, each already applied
        ch.script("*", {"close": True})                    # connection dropped

Script keys: "insert:<table>", "insert" (either table), "delete:<table>",
"delete", "presence:<table>", "presence" (the read of whether a run's
generation has rows), "select", "kill", "processes", "clusters", "tables",
"*" (any statement). ch.refused_settings: URL settings the server refuses
(SETTING_CONSTRAINT_VIOLATION) in any request. The most specific key with steps
left is used. A step is a status code or a dict with any of:
    status      reply status (2xx: handled normally)
    exception   error name (MEMORY_LIMIT_EXCEEDED, TOO_MANY_SIMULTANEOUS_QUERIES,
                ...) written into the body as ClickHouse does
    body        reply body text, as given (a 2xx reply too, after `apply`)
    delay       seconds to wait before replying
    apply       handle the statement (rows change) before the scripted reply
    hold        handle the statement and, when it succeeded, add the request to
                ch.held, then answer nothing while the client's connection
                lasts (until the fake stops); a refused statement gets its error
    close       drop the connection without a reply (after `apply`, if set)
    redirect    a base URL: the reply (status 307 unless given) sends the
                statement there, with this request's own path and query
    late        (inserts) seconds after the body is in until the insert is
                applied ("delete": right after the next delete the server
                runs; "cleanup": right after the next run clean-up of the
                platform, remove_runs), also when its client has gone; listed in ch.received
                at once, running under its query_id until then; a KILL QUERY
                or its max_execution_time ends it unapplied
    elsewhere   (with late) the insert runs on another host of a cluster:
                this server's KILL QUERY and system.processes do not see it

A held or late insert runs under the query_id of its URL: the KILL QUERY of
the import ends it (SYNC: answered once ended) and system.processes counts
it. system.clusters answers from ch.clusters [(cluster, host, is_local)], by
default this host and a stock test_ cluster; system.tables from ch.engines
{table: engine}. ch.kills records (prefix, attempt, [query_ids ended]).

As a process, for C++ tests and benchmarks:

    /usr/bin/python3 tests/fakes/fake_clickhouse.py --port-file F \\
        [--user U --password P --database D] [--count-only [--write-to FILE]]

writes its port to F once it listens and serves until SIGTERM or SIGINT.
Control endpoints: GET /_fake/requests, GET /_fake/state (with "held": how
many statements were applied and are held), POST /_fake/script
{"key": K, "steps": [...]}, POST /_fake/reset. With --count-only the bodies
are not decoded and no rows are kept: only the lines (TSV) or bytes
(RowBinary) are counted, for benchmarks. With --write-to, the TSV bodies of
datapoints_raw inserts are also appended to FILE as they came, so that a
benchmark can compare what landed with another reader's lines.
"""

import argparse
import base64
import hashlib
import http.server
import itertools
import json
import math
import re
import struct
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

from fake_serve import LocalFake, RecordedRequest, serve_until_stopped  # noqa: E402

ERROR_CODES = {
    "AUTHENTICATION_FAILED": 516,
    "MEMORY_LIMIT_EXCEEDED": 241,
    "TOO_MANY_SIMULTANEOUS_QUERIES": 202,
    "SYNTAX_ERROR": 62,
    "UNKNOWN_DATABASE": 81,
    "UNKNOWN_TABLE": 60,
    "UNKNOWN_QUERY_PARAMETER": 456,
    "BAD_QUERY_PARAMETER": 457,
    "CANNOT_PARSE_INPUT_ASSERTION_FAILED": 27,
    "CANNOT_PARSE_TEXT": 6,
    "CANNOT_READ_ALL_DATA": 33,
    "INCORRECT_DATA": 117,
    "BAD_ARGUMENTS": 36,
    "SERVICE_UNAVAILABLE": 1002,
    "TIMEOUT_EXCEEDED": 159,
    "QUERY_WAS_CANCELLED": 394,
    "ACCESS_DENIED": 497,
    "SETTING_CONSTRAINT_VIOLATION": 452,
}

TABLES = {
    "datapoints_raw": {
        "tsv_input": [("run_id", "String"), ("metric", "String"), ("step", "UInt64"),
                      ("value", "Float64"), ("wall_time", "DecimalSeconds")],
        "rb_input": [("run_id", "String"), ("metric", "String"), ("step", "UInt64"),
                     ("value", "Float64"), ("wall_time_ms", "Int64")],
    },
    "histograms_raw": {
        "tsv_input": [("run_id", "String"), ("metric", "String"), ("step", "UInt64"),
                      ("bin_edges", "Array(Float64)"), ("counts", "Array(UInt64)"),
                      ("wall_time", "DecimalSeconds")],
        "rb_input": [("run_id", "String"), ("metric", "String"), ("step", "UInt64"),
                     ("bin_edges", "Array(Float64)"), ("counts", "Array(UInt64)"),
                     ("wall_time_ms", "Int64")],
    },
}


# The time of a TSV row is read as text and turned into DateTime64(3) as a
# decimal number of seconds, held at +-1e15 s.
TSV_WALL_TIME = ("toDateTime64(if(abs(toFloat64(wall_time)) < 1e15, toDecimal128OrZero(wall_time, 3), "
                 "toDecimal128(sign(toFloat64(wall_time)) * 1e15, 3)), 3)")


def _cols(table):
    return [c for c, _ in TABLES[table]["tsv_input"] if c != "wall_time"]


def expected_statements(database):
    """Every statement the client may send, normalised (lines stripped),
    mapped to (kind, table, format). Written from the statement texts, not
    from the client's code."""
    out = {}
    for table, spec in TABLES.items():
        target = "`%s`.`%s`" % (database, table)
        data_cols = _cols(table)
        tsv_decl = ", ".join("%s %s" % (c, "String" if t == "DecimalSeconds" else t) for c, t in spec["tsv_input"])
        rb_decl = ", ".join("%s %s" % c for c in spec["rb_input"])
        ins = ["INSERT INTO %s (org_id, %s, wall_time, batch_id, generation)" % (target, ", ".join(data_cols)),
               "SELECT", "{org_id:String},"] + ["%s," % c for c in data_cols] + \
              [TSV_WALL_TIME + ",", "{batch_id:String},", "{generation:UInt32}",
               "FROM input('%s')" % tsv_decl, "FORMAT TSV"]
        out["\n".join(ins)] = ("insert", table, "TSV")
        rb = ["INSERT INTO %s (org_id, %s, wall_time, batch_id)" % (target, ", ".join(data_cols)),
              "SELECT", "{org_id:String},"] + ["%s," % c for c in data_cols] + \
             ["fromUnixTimestamp64Milli(wall_time_ms),", "{batch_id:String}",
              "FROM input('%s')" % rb_decl, "FORMAT RowBinary"]
        out["\n".join(rb)] = ("insert", table, "RowBinary")
        out["ALTER TABLE %s DELETE WHERE run_id = {run_id:String} AND generation = {generation:UInt32} "
            "SETTINGS mutations_sync = 1" % target] = ("delete", table, None)
        out["SELECT count() FROM (SELECT 1 FROM %s WHERE run_id = {run_id:String} "
            "AND generation = {generation:UInt32} LIMIT 1)" % target] = ("presence", table, None)
    out["KILL QUERY WHERE startsWith(query_id, {prefix:String}) AND NOT startsWith(query_id, {attempt:String}) "
        "SYNC"] = ("kill", None, None)
    out["SELECT count() FROM system.processes WHERE startsWith(query_id, {prefix:String}) AND NOT "
        "startsWith(query_id, {attempt:String})"] = ("processes", None, None)
    out["SELECT count() FROM system.clusters WHERE is_local = 0 AND NOT startsWith(cluster, 'test_')"] = (
        "clusters", None, None)
    out["SELECT name, engine FROM system.tables WHERE database = {database:String} AND name IN "
        "('datapoints_raw', 'histograms_raw')"] = ("tables", None, None)
    return out


def normalise(statement):
    return "\n".join(line.strip() for line in statement.split("\n") if line.strip())


def batch_id(tag, table, body):
    h = hashlib.sha256(tag.encode() + b"\0" + table.encode() + b"\0")
    h.update(body)  # not joined: a body may be hundreds of megabytes
    return "%s:%s:%s" % (tag, table, h.hexdigest())


class ClickHouseError(Exception):
    def __init__(self, name, message, status=400):
        super().__init__(message)
        self.name = name
        self.status = status

    def body(self):
        return "Code: %d. DB::Exception: %s. (%s) (version 24.8.1.1)\n" % (
            ERROR_CODES.get(self.name, 1001), self, self.name)


# -- strict TabSeparated decoding ------------------------------------------

_TSV_ESCAPES = {"b": "\b", "f": "\f", "r": "\r", "n": "\n", "t": "\t", "0": "\0",
                "'": "'", "\\": "\\", "a": "\a", "v": "\v", "e": "\x1b"}


def tsv_unescape(field):
    if "\\" not in field:
        return field
    out, i = [], 0
    while i < len(field):
        c = field[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(field):
            raise ClickHouseError("CANNOT_PARSE_TEXT", "Cannot parse escape sequence at end of field")
        n = field[i + 1]
        if n == "x":
            try:
                out.append(chr(int(field[i + 2:i + 4], 16)))
            except ValueError:
                raise ClickHouseError("CANNOT_PARSE_TEXT", "Cannot parse hex escape")
            i += 4
            continue
        out.append(_TSV_ESCAPES.get(n, n))
        i += 2
    return "".join(out)


_UINT = re.compile(r"^[0-9]+$")
_FLOAT = re.compile(r"^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$")
_SPECIAL = {"nan": math.nan, "+nan": math.nan, "-nan": math.nan, "inf": math.inf, "+inf": math.inf,
            "-inf": -math.inf, "infinity": math.inf, "+infinity": math.inf, "-infinity": -math.inf}
_DT_TEXT = re.compile(r"^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?$")
_DT_NUM = re.compile(r"^(\d+)(?:\.(\d{1,3}))?$")


def parse_uint64(text, what="UInt64"):
    if not _UINT.match(text) or int(text) >= 1 << 64:
        raise ClickHouseError("CANNOT_PARSE_TEXT", "Cannot parse %s from text %r" % (what, text))
    return int(text)


def parse_float64(text):
    special = _SPECIAL.get(text.lower())
    if special is not None:
        return special
    if not _FLOAT.match(text):
        raise ClickHouseError("CANNOT_PARSE_TEXT", "Cannot parse Float64 from text %r" % text)
    return float(text)


def parse_datetime64_3(text):
    """Milliseconds since the epoch, UTC."""
    m = _DT_NUM.match(text)
    if m:
        frac = (m.group(2) or "").ljust(3, "0")
        return int(m.group(1)) * 1000 + int(frac or 0)
    m = _DT_TEXT.match(text)
    if m:
        import calendar
        y, mo, d, h, mi, s = (int(m.group(k)) for k in range(1, 7))
        secs = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
        return secs * 1000 + int((m.group(7) or "").ljust(3, "0") or 0)
    raise ClickHouseError("CANNOT_PARSE_TEXT", "Cannot parse DateTime64(3) from text %r" % text)


_DECIMAL = re.compile(r"^(-?)(\d+)(?:\.(\d{1,3}))?$")


def parse_decimal_seconds(text):
    """Milliseconds since the epoch of a decimal number of seconds with at
    most three decimals (the converter writes three), held at +-1e15 s as the
    insert statement does."""
    m = _DECIMAL.match(text)
    if not m:
        raise ClickHouseError("CANNOT_PARSE_TEXT", "Cannot parse a time in seconds from text %r" % text)
    ms = min(int(m.group(2)) * 1000 + int((m.group(3) or "").ljust(3, "0")), 10 ** 18)
    return -ms if m.group(1) else ms


def parse_array(text, element):
    if len(text) < 2 or text[0] != "[" or text[-1] != "]":
        raise ClickHouseError("CANNOT_PARSE_INPUT_ASSERTION_FAILED", "Cannot parse array from %r" % text)
    inner = text[1:-1].strip()
    if not inner:
        return []
    return [element(part.strip()) for part in inner.split(",")]


def decode_tsv(body, columns):
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        text = body.decode("utf-8", "surrogateescape")
    if not text:
        return []
    if not text.endswith("\n"):
        raise ClickHouseError("CANNOT_PARSE_INPUT_ASSERTION_FAILED",
                              "Cannot parse input: expected '\\n' at end of stream")
    rows = []
    for n, line in enumerate(text[:-1].split("\n"), 1):
        fields = line.split("\t")
        if len(fields) != len(columns):
            raise ClickHouseError("CANNOT_PARSE_INPUT_ASSERTION_FAILED",
                                  "Row %d: expected %d columns, got %d" % (n, len(columns), len(fields)))
        row = {}
        for (name, typ), raw in zip(columns, fields):
            if raw == "\\N":
                raise ClickHouseError("CANNOT_PARSE_TEXT", "Row %d: NULL in non-Nullable column %s" % (n, name))
            if typ == "String":
                row[name] = tsv_unescape(raw)
            elif typ == "UInt64":
                row[name] = parse_uint64(raw)
            elif typ == "Float64":
                row[name] = parse_float64(raw)
            elif typ == "DateTime64(3)":
                row["wall_time_ms"] = parse_datetime64_3(raw)
            elif typ == "DecimalSeconds":
                row["wall_time_ms"] = parse_decimal_seconds(raw)
            elif typ == "Array(Float64)":
                row[name] = parse_array(raw, parse_float64)
            elif typ == "Array(UInt64)":
                row[name] = parse_array(raw, parse_uint64)
        rows.append(row)
    return rows


# -- strict RowBinary decoding ---------------------------------------------

class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ClickHouseError("CANNOT_READ_ALL_DATA", "Cannot read all data: row cut short")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def leb128(self):
        value, shift = 0, 0
        while True:
            b = self.take(1)[0]
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                return value
            shift += 7
            if shift > 63:
                raise ClickHouseError("INCORRECT_DATA", "LEB128 value too long")

    def string(self):
        n = self.leb128()
        if n > len(self.data):
            raise ClickHouseError("CANNOT_READ_ALL_DATA", "String length %d past the body" % n)
        return self.take(n).decode("utf-8", "surrogateescape")


def decode_rowbinary(body, columns):
    r, rows = _Reader(body), []
    while r.pos < len(body):
        row = {}
        for name, typ in columns:
            if typ == "String":
                row[name] = r.string()
            elif typ == "UInt64":
                row[name] = struct.unpack("<Q", r.take(8))[0]
            elif typ == "Int64":
                row[name] = struct.unpack("<q", r.take(8))[0]
            elif typ == "Float64":
                row[name] = struct.unpack("<d", r.take(8))[0]
            elif typ == "Array(Float64)":
                n = r.leb128()
                row[name] = list(struct.unpack("<%dd" % n, r.take(8 * n)))
            elif typ == "Array(UInt64)":
                n = r.leb128()
                row[name] = list(struct.unpack("<%dQ" % n, r.take(8 * n)))
        rows.append(row)
    return rows


@dataclass
class Request(RecordedRequest):
    method: str
    path: str
    query: dict
    headers: list
    body: bytes
    conn: int
    target: str = ""  # the request target as sent, percent-encoding included
    at: float = field(default_factory=time.time)

    @property
    def statement(self):
        return self.query.get("query") or bytes(self.body).decode("utf-8", "replace")

    def to_json(self):
        out = {"method": self.method, "path": self.path, "query": self.query, "target": self.target,
               "headers": [[n, v] for n, v in self.headers], "conn": self.conn, "at": self.at}
        try:
            out["body"] = self.body.decode("utf-8")
        except UnicodeDecodeError:
            out["body"] = None
            out["body_b64"] = base64.b64encode(self.body).decode("ascii")
        return out


def _json_safe(value):
    """NaN and the infinities as the texts "nan", "inf", "-inf" (JSON has no
    literal for them)."""
    if isinstance(value, float) and not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    return value


_conn_ids = itertools.count(1)
_PARAM_RE = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*):([A-Za-z0-9()]+)\}")
_COUNT_RE = re.compile(r"^SELECT count\(\) FROM `([^`]*)`\.`([^`]*)` WHERE run_id = \{run_id:String\}"
                       r"(?:\s+FORMAT\s+(\w+))?$", re.S)


class FakeClickHouse(LocalFake):
    def __init__(self, user="default", password="secret", database="velmora_test", host="127.0.0.1",
                 port=0, count_only=False, control=True, write_to=None):
        self.user, self.password, self.database = user, password, database
        self.count_only, self.control = count_only, control
        self.write_to = write_to
        self._lock = threading.RLock()
        self._statements = expected_statements(database)
        self.reset()
        self._serve(type("Handler", (_Handler,), {"fake": self}), host, port)

    def reset(self):
        with self._lock:
            self.requests = []
            self.held = []
            self._scripts = {}
            self.rows = {t: [] for t in TABLES}
            self.deletes = []  # (table, run_id, generation, rows removed)
            self.cleanups = 0  # run clean-ups of the platform (remove_runs)
            self.tokens = set()  # (table, insert_deduplication_token) of the inserts applied
            self.duplicates = 0  # inserts dropped for a token seen before
            self.in_flight = 0
            self.max_in_flight = 0
            self.counted_lines = 0
            self.counted_bytes = 0
            # Statements still running, by query_id: {"ended": Event, "killed": Event}.
            self.running = {}
            self.received = []  # inserts with a "late" step, once their body is in
            self.kills = []  # (prefix, attempt, [query_ids ended])
            # system.clusters: (cluster, host, is_local); system.tables: engines.
            self.clusters = [("default", "127.0.0.1", 1), ("test_shard_localhost", "127.0.0.2", 0)]
            self.engines = {t: "MergeTree" for t in TABLES}
            # URL settings a constraint forbids changing: every request
            # carrying one is refused.
            self.refused_settings = set()

    def remove_runs(self, run_ids):
        """What the platform's run cleanup does to the tables."""
        with self._lock:
            for table in self.rows:
                self.rows[table] = [r for r in self.rows[table] if r.get("run_id") not in run_ids]
            self.cleanups += 1

    def script(self, key, *steps):
        with self._lock:
            self._scripts.setdefault(key, []).extend(
                {"status": s} if isinstance(s, int) else dict(s) for s in steps)

    def _next_step(self, keys):
        with self._lock:
            for k in keys:
                steps = self._scripts.get(k)
                if steps:
                    return steps.pop(0)
        return None

    def statements(self, kind=None, table=None):
        """The recorded statement requests, optionally of one kind and table."""
        out = []
        for r in self.requests:
            s = self._statements.get(normalise(r.query.get("query", "")))
            if s and (kind is None or s[0] == kind) and (table is None or s[1] == table):
                out.append(r)
        return out

    def state(self):
        with self._lock:
            return {"rows": self.rows, "deletes": self.deletes, "max_in_flight": self.max_in_flight,
                    "counted_lines": self.counted_lines, "counted_bytes": self.counted_bytes,
                    "requests": len(self.requests), "held": len(self.held), "received": len(self.received)}

    # -- statement handling (under no lock; rows change under the lock) ----
    def check_auth(self, req):
        user, key = req.header("X-ClickHouse-User"), req.header("X-ClickHouse-Key")
        auth = req.header("Authorization")
        if user is None and auth and auth.startswith("Basic "):
            user, _, key = base64.b64decode(auth[6:]).decode("utf-8", "replace").partition(":")
        if user != self.user or key != self.password:
            raise ClickHouseError("AUTHENTICATION_FAILED", "%s: Authentication failed: password is incorrect, "
                                  "or there is no user with such name" % (user or "default"), 403)

    @staticmethod
    def _params(statement, query):
        values = {}
        for name, typ in _PARAM_RE.findall(statement):
            raw = query.get("param_" + name)
            if raw is None:
                raise ClickHouseError("UNKNOWN_QUERY_PARAMETER", "Substitution `%s` is not set" % name)
            if typ == "UInt32":
                if not _UINT.match(raw) or int(raw) >= 1 << 32:
                    raise ClickHouseError("BAD_QUERY_PARAMETER",
                                          "Value %s cannot be parsed as UInt32 for query parameter '%s'" % (raw, name))
                raw = int(raw)
            values[name] = raw
        return values

    def classify(self, req):
        statement = req.statement.strip()
        if " ".join(statement.split()).upper().rstrip(";") in ("SELECT 1", "SELECT 1 FORMAT TSV",
                                                               "SELECT 1 FORMAT TABSEPARATED"):
            return ("select", None, None, statement)
        if _COUNT_RE.match(normalise(statement)):
            return ("count", _COUNT_RE.match(normalise(statement)).group(2), None, statement)
        known = self._statements.get(normalise(statement))
        if known is None:
            raise ClickHouseError("SYNTAX_ERROR", "Syntax error: statement not recognised: %r" % statement[:200])
        return known + (statement,)

    def apply(self, req, kind, table, fmt, statement):
        """Runs one statement; returns the reply body. Raises ClickHouseError."""
        if kind == "select":
            return "1\n"
        params = self._params(statement, req.query)
        if kind == "count":
            m = _COUNT_RE.match(normalise(statement))
            if m.group(1) != self.database or table not in TABLES:
                raise ClickHouseError("UNKNOWN_TABLE", "Table %s.%s does not exist" % (m.group(1), table), 404)
            with self._lock:
                n = sum(1 for r in self.rows[table] if r["run_id"] == params["run_id"])
            out_fmt = m.group(3) or req.query.get("default_format") or "TabSeparated"
            if out_fmt == "JSONEachRow":
                return json.dumps({"count()": str(n)}) + "\n"
            return "%d\n" % n
        if kind == "processes":
            with self._lock:
                n = sum(1 for q in self.running if q.startswith(params["prefix"]) and not q.startswith(params["attempt"]))
            return "%d\n" % n
        if kind == "clusters":
            with self._lock:
                n = sum(1 for c, _, local in self.clusters if not local and not c.startswith("test_"))
            return "%d\n" % n
        if kind == "tables":
            if params["database"] != self.database:
                return ""
            with self._lock:
                return "".join("%s\t%s\n" % (t, e) for t, e in sorted(self.engines.items()))
        if kind == "kill":
            with self._lock:
                victims = [(q, r) for q, r in self.running.items()
                           if q.startswith(params["prefix"]) and not q.startswith(params["attempt"])]
                self.kills.append((params["prefix"], params["attempt"], [q for q, _ in victims]))
            for _, r in victims:
                r["killed"].set()
            for _, r in victims:  # SYNC: answered once they have ended
                r["ended"].wait(30)
            return "".join("finished\t%s\n" % q for q, _ in victims)
        if kind == "presence":
            with self._lock:
                found = any(r["run_id"] == params["run_id"] and r["generation"] == params["generation"]
                            for r in self.rows[table])
            return "1\n" if found else "0\n"
        if kind == "delete":
            with self._lock:
                before = len(self.rows[table])
                self.rows[table] = [r for r in self.rows[table]
                                    if not (r["run_id"] == params["run_id"] and r["generation"] == params["generation"])]
                self.deletes.append((table, params["run_id"], params["generation"], before - len(self.rows[table])))
            return ""
        # insert
        tag = "direct-tsv" if fmt == "TSV" else "direct-rowbinary"
        if params["batch_id"] != batch_id(tag, table, req.body):
            raise ClickHouseError("BAD_ARGUMENTS", "batch_id %r is not the id of this body" % params["batch_id"])
        if self.count_only:
            body = req.body  # a view of the connection's buffer: counted in place
            lines = body.obj.count(b"\n", 0, len(body)) if isinstance(body, memoryview) else body.count(b"\n")
            with self._lock:
                self.counted_bytes += len(body)
                self.counted_lines += lines if fmt == "TSV" else 0
                if self.write_to and fmt == "TSV" and table == "datapoints_raw":
                    with open(self.write_to, "ab") as f:
                        f.write(body)
            return ""
        if fmt == "TSV":
            rows = decode_tsv(req.body, TABLES[table]["tsv_input"])
        else:
            rows = decode_rowbinary(req.body, TABLES[table]["rb_input"])
        token = req.query.get("insert_deduplication_token")
        with self._lock:
            if token is not None and (table, token) in self.tokens:
                self.duplicates += 1  # as a replicated table does: already there
                return ""
            if token is not None:
                self.tokens.add((table, token))
        for r in rows:
            r["org_id"] = params["org_id"]
            r["batch_id"] = params["batch_id"]
            r["generation"] = params.get("generation", 0)
        with self._lock:
            self.rows[table].extend(rows)
        return ""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    fake = None

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        if n and self.fake.count_only and not self.path.startswith("/_fake/"):
            # Benchmarks send bodies of hundreds of megabytes: one buffer per
            # connection, reused, keeps the sink from spending its time on
            # fresh memory. Nothing keeps the body after the statement.
            if len(getattr(self, "_buf", b"")) < n:
                self._buf = bytearray(n)
            view = memoryview(self._buf)[:n]
            got = 0
            while got < n:
                k = self.rfile.readinto(view[got:])
                if not k:
                    break
                got += k
            return view[:got]
        return self.rfile.read(n) if n else b""

    def _send(self, status, text, headers=None, ctype="text/plain; charset=UTF-8"):
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for n, v in (headers or {}).items():
            self.send_header(n, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _send_error(self, err):
        self._send(err.status, err.body(), {"X-ClickHouse-Exception-Code": str(ERROR_CODES.get(err.name, 1001))})

    def _drop(self):
        self.close_connection = True
        self.wfile.flush()
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def _dispatch(self):
        fake = self.fake
        url = urllib.parse.urlsplit(self.path)
        body = self._read_body()
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if url.path.startswith("/_fake/"):
            if not fake.control:
                return self._send(404, "control disabled")
            return self._control(url.path, body)
        if url.path == "/ping" or (url.path == "/" and "query" not in query and not body):
            return self._send(200, "Ok.\n")
        req = Request(self.command, url.path, query, list(self.headers.items()), body, self.conn_id, self.path)
        with fake._lock:
            fake.requests.append(req)
            fake.in_flight += 1
            fake.max_in_flight = max(fake.max_in_flight, fake.in_flight)
        try:
            self._statement(req)
        finally:
            with fake._lock:
                fake.in_flight -= 1
            if fake.count_only:
                req.body = b""

    def _statement(self, req):
        fake = self.fake
        try:
            fake.check_auth(req)
            for name in sorted(fake.refused_settings):
                if name in req.query:
                    raise ClickHouseError("SETTING_CONSTRAINT_VIOLATION", "Setting %s should not be changed" % name)
            kind, table, fmt, statement = fake.classify(req)
        except ClickHouseError as e:
            return self._send_error(e)
        step = fake._next_step(["%s:%s" % (kind, table), kind, "*"])
        if step and step.get("redirect"):
            return self._send(step.get("status", 307), "", {"Location": step["redirect"] + req.target})
        status = step.get("status") if step else None
        failing = status is not None and not 200 <= status < 300
        reply, error = "", None
        query_id = req.query.get("query_id")
        if step and "late" in step and kind == "insert":
            return self._late_insert(req, kind, table, fmt, statement, step["late"],
                                     None if step.get("elsewhere") else query_id)
        if step and step.get("delay") and not step.get("apply"):
            fake._stopping.wait(float(step["delay"]))
        if not failing or step.get("apply"):
            try:
                reply = fake.apply(req, kind, table, fmt, statement)
            except ClickHouseError as e:
                error = e
        if step and step.get("delay") and step.get("apply"):
            fake._stopping.wait(float(step["delay"]))
        if step and step.get("hold") and error is None:
            # Reported only once applied: a test that kills on this report
            # kills after the write, never before it by chance. It runs
            # until its client is gone or a KILL QUERY ends it.
            run = {"ended": threading.Event(), "killed": threading.Event()}
            with fake._lock:
                if query_id:
                    fake.running[query_id] = run
                fake.held.append(req)
            try:
                fake.hold_reply(self.connection, run["killed"])
            finally:
                with fake._lock:
                    fake.running.pop(query_id, None)
                run["ended"].set()
            return self._drop()
        if step and step.get("close"):
            return self._drop()
        if failing:
            name = step.get("exception") or "SERVICE_UNAVAILABLE"
            text = step.get("body") or ClickHouseError(name, "scripted failure %d" % status).body()
            return self._send(status, text, {"X-ClickHouse-Exception-Code": str(ERROR_CODES.get(name, 1001))})
        if error is not None:
            return self._send_error(error)
        if step and "body" in step:
            reply = step["body"]
        self._send(200, reply, {"X-ClickHouse-Summary": json.dumps({"written_rows": "0"})})

    def _late_insert(self, req, kind, table, fmt, statement, late, query_id):
        """An insert the server applies `late` seconds after its body is in,
        whether or not its client is still there, as a server that delays
        inserts does; unless a KILL QUERY ends it first, or it runs past its
        max_execution_time (then it fails with TIMEOUT_EXCEEDED, unapplied)."""
        fake = self.fake
        run = {"ended": threading.Event(), "killed": threading.Event()}
        with fake._lock:
            if query_id:
                fake.running[query_id] = run
            fake.received.append(req)
        limit = req.query.get("max_execution_time")
        limit = float(limit) if limit and float(limit) > 0 else None
        error = None
        try:
            if late in ("delete", "cleanup"):
                # Applied once the server has run a delete (or the platform
                # a run clean-up) since it came.
                done = (lambda: len(fake.deletes)) if late == "delete" else (lambda: fake.cleanups)
                seen = done()
                bound = time.monotonic() + (limit if limit is not None else 60)
                while not run["killed"].is_set() and done() == seen and time.monotonic() < bound:
                    run["killed"].wait(0.02)
                cut = run["killed"].is_set()
                late = 0 if done() > seen else float("inf")
            else:
                late = float(late)
                cut = run["killed"].wait(min(late, limit) if limit is not None else late)
            if cut or fake._stopping.is_set():
                error = ClickHouseError("QUERY_WAS_CANCELLED", "Query was cancelled", 500)
            elif limit is not None and late > limit:
                error = ClickHouseError("TIMEOUT_EXCEEDED", "Timeout exceeded: elapsed %s seconds, maximum: %s"
                                        % (limit, limit), 500)
            else:
                try:
                    fake.apply(req, kind, table, fmt, statement)
                except ClickHouseError as e:
                    error = e
        finally:
            with fake._lock:
                fake.running.pop(query_id, None)
            run["ended"].set()
        try:
            if error is not None:
                return self._send_error(error)
            self._send(200, "", {"X-ClickHouse-Summary": json.dumps({"written_rows": "0"})})
        except OSError:
            pass  # the client is gone: the insert stands all the same

    def _control(self, path, body):
        fake = self.fake
        data = json.loads(body.decode("utf-8")) if body else None
        with fake._lock:
            if path == "/_fake/requests":
                return self._send(200, json.dumps([r.to_json() for r in fake.requests]), ctype="application/json")
            if path == "/_fake/state":
                return self._send(200, json.dumps(_json_safe(fake.state())), ctype="application/json")
            if path == "/_fake/script":
                fake.script(data["key"], *data["steps"])
                return self._send(200, "{}", ctype="application/json")
            if path == "/_fake/reset":
                fake.reset()
                return self._send(200, "{}", ctype="application/json")
        return self._send(404, "no such control endpoint")

    do_GET = do_POST = _dispatch


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--user", default="default")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--database", default="velmora_test")
    parser.add_argument("--count-only", action="store_true")
    parser.add_argument("--write-to")
    args = parser.parse_args(argv)
    fake = FakeClickHouse(args.user, args.password, args.database, port=args.port, count_only=args.count_only,
                          write_to=args.write_to)
    return serve_until_stopped(fake, str(fake.port), args.port_file)


if __name__ == "__main__":
    sys.exit(main())
