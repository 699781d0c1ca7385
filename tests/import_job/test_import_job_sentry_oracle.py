"""The fake Sentry checked against the official envelope code from npm: an
event envelope made by serializeEnvelope and sent the way the official
transport sends it (key in the query) is accepted and reads back as sent;
a wrong key or project is refused."""
import json
import os
import subprocess

from fake_sentry import FakeSentry

import velmora_proc

ORACLE = os.path.join(velmora_proc.SOURCE_DIR, "tests", "oracle")


def send(dsn):
    out = subprocess.run(["node", os.path.join(ORACLE, "sentry_check.mjs"), "send", dsn], cwd=ORACLE,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_official_envelope_is_accepted_and_reads_back():
    with FakeSentry(key="pub1", project="9") as s:
        reply = send(s.dsn)
        assert reply["status"] == 200
        [event] = s.events()
        assert event["event_id"] == reply["event_id"]
        assert event["message"] == 'caf\u00e9 \u2603 "q"\nnext line'
        assert event["release"] == "1.0.0" and event["tags"] == {"source": "oracle"}
        [req] = s.requests
        assert req["path"] == "/api/9/envelope/" and "sentry_key=pub1" in req["query"]


def test_wrong_key_or_project_is_refused():
    with FakeSentry(key="pub1", project="9") as s:
        assert send(s.dsn.replace("pub1", "other"))["status"] == 401
        assert send(s.dsn.replace("/9", "/10"))["status"] == 404
        assert s.envelopes == []
