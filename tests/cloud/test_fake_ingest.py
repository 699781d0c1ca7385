"""The fake ingest service itself: scripting, batch-id checks, dedup,
presigned uploads and the control endpoint of process mode."""

import hashlib
import json
import os
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

from fake_ingest import FakeIngest, batch_id
from raw_http import closed_without_reply, send_post
from waiting import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "fakes", "fake_ingest.py")


def call(url, method="POST", body=None, headers=None):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_batch_id_is_sha256_of_the_byte_layout():
    expected = hashlib.sha256(b"abc\0datapoints_raw\0").hexdigest()
    assert batch_id("abc", "datapoints_raw", "") == "ingest:datapoints_raw:" + expected
    assert expected == "4560858848f2f5c087c959ef387946d2c43834806634ad9caccfe58fa477bf2c"


def test_script_sequence_then_normal_and_dedup():
    with FakeIngest() as fake:
        fake.add_run("r1", storage_key="k1")
        fake.script("/ingest/batch", 503, {"status": 503, "retry_after": 3}, {"apply": True, "status": 500})
        tsv = "k1\tloss\t1\t0.500000\t1.000\n"
        body = {"run_id": "r1", "generation": 1, "datapoints_tsv": tsv,
                "datapoints_batch_id": batch_id("k1", "datapoints_raw", tsv)}
        assert call(fake.url + "/ingest/batch", body=body)[0] == 503
        status, headers, _ = call(fake.url + "/ingest/batch", body=body)
        assert status == 503 and headers["Retry-After"] == "3"
        assert call(fake.url + "/ingest/batch", body=body)[0] == 500  # applied, then failed
        assert fake.datapoints == [["k1", "loss", "1", "0.500000", "1.000"]]
        assert call(fake.url + "/ingest/batch", body=body)[0] == 200  # not applied twice
        assert len(fake.datapoints) == 1
        bad = dict(body, datapoints_batch_id="ingest:datapoints_raw:" + "0" * 64)
        assert call(fake.url + "/ingest/batch", body=bad)[0] == 400
        assert len(fake.requests_to("/ingest/batch")) == 5


def test_a_held_write_is_applied_and_reported_before_its_reply_and_dropped_with_its_client():
    with FakeIngest() as fake:
        fake.add_run("r1", storage_key="k1")
        fake.script("/ingest/batch", {"hold": True}, {"hold": True, "gate": "go"})
        bodies = []
        for step in (1, 2):
            tsv = "k1\tloss\t%d\t0.5\t1.000\n" % step
            bodies.append(json.dumps({"run_id": "r1", "generation": 1, "datapoints_tsv": tsv,
                                      "datapoints_batch_id": batch_id("k1", "datapoints_raw", tsv)}).encode())
        # A client that dies while its write is held: the fake answers it never.
        dying = send_post(fake.port, "/ingest/batch", bodies[0], [("Content-Type", "application/json")])
        wait_for(lambda: fake.held, what="the held write")
        assert [r[2] for r in fake.datapoints] == ["1"]
        assert closed_without_reply(dying)
        # A live one gets its reply once the gate opens.
        replies = []
        waiter = threading.Thread(target=lambda: replies.append(call(fake.url + "/ingest/batch", body=bodies[1])))
        waiter.start()
        wait_for(lambda: len(fake.held) == 2, what="the second held write")
        assert [r[2] for r in fake.datapoints] == ["1", "2"] and not replies
        fake.open_gate("go")
        waiter.join(timeout=30)
        assert replies and replies[0][0] == 200
        assert json.loads(call(fake.url + "/_fake/state", method="GET")[2])["held"] == ["/ingest/batch"] * 2


def test_presigned_upload_round_trip_and_signature():
    with FakeIngest() as fake:
        _, _, raw = call(fake.url + "/ingest/media/presign", body={"storage_key": "k", "media_type": "image"})
        presign = json.loads(raw)
        assert call(presign["put_url"], method="PUT", body=b"\x89PNG",
                    headers={"Content-Type": "image/png"})[0] == 200
        assert fake.uploads[presign["s3_key"]].data == b"\x89PNG"
        forged = presign["put_url"].split("?")[0] + "?X-Sig=forged"
        assert call(forged, method="PUT", body=b"x")[0] == 403


def test_process_mode_control_endpoint():
    with tempfile.TemporaryDirectory() as d:
        port_file = os.path.join(d, "port")
        proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--port-file", port_file, "--control"])
        try:
            for _ in range(300):
                if os.path.exists(port_file):
                    break
                time.sleep(0.02)
            url = "http://127.0.0.1:" + open(port_file).read()
            call(url + "/_fake/script", body={"endpoint": "/ingest/init", "steps": [502]})
            assert call(url + "/ingest/init", body={"run_id": "r", "project": "p", "name": "n"})[0] == 502
            status, _, raw = call(url + "/ingest/init", body={"run_id": "r", "project": "p", "name": "n"})
            assert status == 200 and json.loads(raw)["storageKey"] == "sk-r"
            _, _, raw = call(url + "/_fake/requests", method="GET")
            reqs = json.loads(raw)
            assert [r["path"] for r in reqs] == ["/ingest/init", "/ingest/init"]
            _, _, raw = call(url + "/_fake/state", method="GET")
            assert "r" in json.loads(raw)["runs"]
        finally:
            proc.terminate()
            proc.wait(timeout=10)
