"""The fake Axiom checked against the official client from npm: events sent
through it arrive as sent, in both body forms, and a wrong token is refused."""
import json
import os
import subprocess

from fake_axiom import FakeAxiom

ORACLE = os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "tests", "oracle")

EVENTS = [
    {"_time": "2026-01-02T03:04:05.678Z", "level": "info", "message": "Job claimed", "environment": "test",
     "source": "modal-executor", "jobId": "job-1"},
    {"_time": "2026-01-02T03:04:06.000Z", "level": "warn", "message": "caf\u00e9 \u2603 \"q\"\n", "jobId": "job-1",
     "detail": [1, 2.5, None, {"nested": True}]},
]


def test_official_client_ingests_into_the_fake():
    with FakeAxiom(token="tok") as ax:
        out = subprocess.run(["node", os.path.join(ORACLE, "axiom_check.mjs"), ax.url, "tok", "ds-1",
                              json.dumps(EVENTS)], cwd=ORACLE, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        seen = json.loads(out.stdout)
        assert seen["ndjson"]["ingested"] == 2 and seen["array"]["ingested"] == 2
        assert seen["wrong_token"]["ingested"] == 0
        assert len(seen["errors"]) == 1 and "403" in seen["errors"][0]
        # Both accepted bodies arrived as sent, in order.
        assert ax.events["ds-1"] == EVENTS + EVENTS
        accepted = [r for r in ax.requests if r["events"] is not None]
        assert [r["path"] for r in accepted] == ["/v1/datasets/ds-1/ingest"] * 2
        encodings = sorted(dict((k.lower(), v) for k, v in r["headers"]).get("content-encoding", "") for r in accepted)
        assert "gzip" in encodings
