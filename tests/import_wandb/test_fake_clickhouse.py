"""The fake ClickHouse checked against the official client from npm, and its
strict body decoders checked on the cases that matter."""
import json
import os
import struct
import subprocess
import urllib.parse
import urllib.request

import pytest

from fake_clickhouse import (ClickHouseError, FakeClickHouse, batch_id, decode_rowbinary, decode_tsv,
                             expected_statements, TABLES)
from raw_http import closed_without_reply, send_post
from waiting import wait_for

ORACLE = os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "tests", "oracle")


def tsv_insert_statement(database, table="datapoints_raw"):
    for text, (kind, t, fmt) in expected_statements(database).items():
        if kind == "insert" and t == table and fmt == "TSV":
            return text
    raise AssertionError("no statement")


def test_official_client_speaks_with_the_fake():
    with FakeClickHouse(user="u", password="p w", database="db-1") as ch:
        body = b"run-1\tloss\t1\t0.5\t1700000000.000\nrun-1\tacc\\tx\t2\tnan\t1700000001.250\n"
        bid = batch_id("direct-tsv", "datapoints_raw", body)
        out = subprocess.run(["node", os.path.join(ORACLE, "clickhouse_check.mjs"), ch.url, "u", "p w", "db-1",
                              tsv_insert_statement("db-1"), bid],
                             cwd=ORACLE, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        seen = json.loads(out.stdout)
        assert seen["ping"] is True
        assert seen["count_after_insert"] == "2"
        assert seen["count_after_delete"] == "0"
        assert seen["select_one"] == "1\n"
        assert seen["bad_body"]["code"] == "6" and seen["bad_body"]["type"] == "CANNOT_PARSE_TEXT"
        assert seen["bad_password"]["code"] == "516" and seen["bad_password"]["type"] == "AUTHENTICATION_FAILED"
        # The rows as decoded before the delete: escapes undone, nan kept.
        assert ch.deletes == [("datapoints_raw", "run-1", 3, 2)]
        assert ch.rows["datapoints_raw"] == []


def _post(ch, statement, params, body=b"", user="default", key="secret"):
    url = ch.url + "/?query=" + urllib.parse.quote(statement, safe="") + "".join(
        "&param_%s=%s" % (k, urllib.parse.quote(str(v), safe="")) for k, v in params.items())
    req = urllib.request.Request(url, data=body, method="POST",
                                 headers={"X-ClickHouse-User": user, "X-ClickHouse-Key": key})
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_insert_keeps_rows_and_a_bad_body_inserts_nothing():
    with FakeClickHouse() as ch:
        st = tsv_insert_statement(ch.database, "histograms_raw")
        good = b"r\th\\nx\t7\t[0,0.5,inf]\t[1,2]\t1700000000.5\n"
        status, _ = _post(ch, st, {"org_id": "o", "batch_id": batch_id("direct-tsv", "histograms_raw", good),
                                   "generation": 2}, good)
        assert status == 200
        assert ch.rows["histograms_raw"] == [{
            "run_id": "r", "metric": "h\nx", "step": 7, "bin_edges": [0.0, 0.5, float("inf")], "counts": [1, 2],
            "wall_time_ms": 1700000000500, "org_id": "o", "batch_id": batch_id("direct-tsv", "histograms_raw", good),
            "generation": 2}]
        # Second row bad: the whole body is refused.
        bad = good + b"r\th\t8\t[0,null]\t[1]\t1700000000.5\n"
        status, text = _post(ch, st, {"org_id": "o", "batch_id": batch_id("direct-tsv", "histograms_raw", bad),
                                      "generation": 2}, bad)
        assert status == 400 and text.startswith("Code: 6. DB::Exception:") and "(CANNOT_PARSE_TEXT)" in text
        assert len(ch.rows["histograms_raw"]) == 1
        # A batch id that is not the body's.
        status, text = _post(ch, st, {"org_id": "o", "batch_id": "direct-tsv:histograms_raw:00", "generation": 2},
                             good)
        assert status == 400 and "(BAD_ARGUMENTS)" in text
        # Missing parameter, wrong credentials, unknown statement.
        status, text = _post(ch, st, {"org_id": "o", "batch_id": "x"}, good)
        assert "(UNKNOWN_QUERY_PARAMETER)" in text
        status, text = _post(ch, st, {}, good, key="nope")
        assert status == 403 and "(AUTHENTICATION_FAILED)" in text
        status, text = _post(ch, "INSERT INTO `x`.`datapoints_raw` FORMAT TSV", {}, good)
        assert status == 400 and "(SYNTAX_ERROR)" in text
        assert len(ch.rows["histograms_raw"]) == 1


@pytest.mark.parametrize("line,error", [
    (b"r\tm\t1\t0.5\n", "CANNOT_PARSE_INPUT_ASSERTION_FAILED"),            # a column short
    (b"r\tm\t-1\t0.5\t1.000\n", "CANNOT_PARSE_TEXT"),                       # negative UInt64
    (b"r\tm\t18446744073709551616\t0.5\t1.000\n", "CANNOT_PARSE_TEXT"),     # past UInt64
    (b"r\tm\t1\t0.5x\t1.000\n", "CANNOT_PARSE_TEXT"),
    (b"r\tm\t1\t0.5\t1.0001\n", "CANNOT_PARSE_TEXT"),                       # times have 3 decimals
    (b"r\tm\t1\t0.5\t2024-01-02 03:04:05.006\n", "CANNOT_PARSE_TEXT"),      # times are seconds
    (b"r\t\\N\t1\t0.5\t1.000\n", "CANNOT_PARSE_TEXT"),                      # NULL in a String
    (b"r\tm\t1\t0.5\t1.000", "CANNOT_PARSE_INPUT_ASSERTION_FAILED"),        # no final newline
])
def test_tsv_decoder_refuses(line, error):
    with pytest.raises(ClickHouseError) as e:
        decode_tsv(line, TABLES["datapoints_raw"]["tsv_input"])
    assert e.value.name == error


def test_tsv_decoder_reads_specials_and_times_in_seconds():
    rows = decode_tsv(b"r\tm\t18446744073709551615\t-inf\t1704164645.006\nr\tm\t0\tNaN\t0.001\n"
                      b"r\tm\t1\t1\t-5.250\nr\tm\t2\t1\t0.000\nr\tm\t3\t1\t-1" + b"0" * 30 + b".000\n",
                      TABLES["datapoints_raw"]["tsv_input"])
    assert rows[0]["step"] == 2**64 - 1 and rows[0]["value"] == float("-inf")
    assert [r["wall_time_ms"] for r in rows] == [1704164645006, 1, -5250, 0, -10**18]


def test_rowbinary_decoder_is_strict():
    cols = TABLES["datapoints_raw"]["rb_input"]
    row = b"\x01r\x01m" + struct.pack("<Q", 1) + struct.pack("<d", 0.5) + struct.pack("<q", 1000)
    assert decode_rowbinary(row * 2, cols)[1] == {"run_id": "r", "metric": "m", "step": 1, "value": 0.5,
                                                  "wall_time_ms": 1000}
    with pytest.raises(ClickHouseError):
        decode_rowbinary(row + row[:-1], cols)
    with pytest.raises(ClickHouseError):
        decode_rowbinary(b"\xc8\x01r", cols)  # a length past the body


def test_scripted_failures_and_held_replies():
    with FakeClickHouse() as ch:
        ch.script("select", 503, {"status": 500, "exception": "MEMORY_LIMIT_EXCEEDED"})
        s1, t1 = _post(ch, "SELECT 1", {})
        s2, t2 = _post(ch, "SELECT 1", {})
        s3, t3 = _post(ch, "SELECT 1", {})
        assert (s1, s2, s3) == (503, 500, 200)
        assert "(MEMORY_LIMIT_EXCEEDED)" in t2 and t2.startswith("Code: 241. DB::Exception: ")
        assert t3 == "1\n"


def test_a_held_insert_is_applied_and_reported_and_never_answered_once_its_client_is_gone():
    with FakeClickHouse() as ch:
        ch.script("insert", {"hold": True})
        body = b"r\tm\t1\t0.5\t1.000\n"
        target = "/?query=" + urllib.parse.quote(tsv_insert_statement(ch.database), safe="") + \
            "&param_org_id=o&param_generation=1&param_batch_id=" + batch_id("direct-tsv", "datapoints_raw", body)
        client = send_post(ch.port, target, body, [("X-ClickHouse-User", "default"), ("X-ClickHouse-Key", "secret")])
        wait_for(lambda: ch.held, what="the held insert")
        assert [r["step"] for r in ch.rows["datapoints_raw"]] == [1]
        assert closed_without_reply(client)
        assert _post(ch, "SELECT 1", {}) == (200, "1\n")
